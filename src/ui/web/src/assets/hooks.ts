import * as hooks from "../hooks/tool-data";
import { qovGlobal } from "./global";

qovGlobal().hooks = Object.assign({}, hooks);
