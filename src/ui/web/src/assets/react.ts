// React and its JSX runtime under one member: pages and dashboards bind both "react" and
// "react/jsx-runtime" to window.__qov.React.
import * as React from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import { qovGlobal } from "./global";

const published = Object.assign({}, React, { jsx, jsxs, Fragment });
qovGlobal().React = Object.assign(published, { default: published });
