// React DOM together with its client root interface (createRoot, hydrateRoot).
import * as ReactDOM from "react-dom";
import * as ReactDOMClient from "react-dom/client";
import { qovGlobal } from "./global";

const published = Object.assign({}, ReactDOM, ReactDOMClient);
qovGlobal().ReactDOM = Object.assign(published, { default: published });
