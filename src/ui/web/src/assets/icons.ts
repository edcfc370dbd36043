// The lucide icon set as React components.
import * as icons from "lucide-react";
import { qovGlobal } from "./global";

qovGlobal().icons = Object.assign({}, icons);
