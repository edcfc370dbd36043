// Loaded on demand by the dashboard view to capture thumbnails.
import html2canvas from "html2canvas";
import { qovGlobal } from "./global";

qovGlobal().html2canvas = html2canvas;
