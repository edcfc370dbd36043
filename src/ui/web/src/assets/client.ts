import * as client from "../lib/mcp-client";
import { qovGlobal } from "./global";

qovGlobal().client = Object.assign({}, client);
