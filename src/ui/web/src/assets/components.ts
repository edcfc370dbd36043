// The component kit.
import * as components from "../components";
import { qovGlobal } from "./global";

qovGlobal().components = Object.assign({}, components);
