// The backend context lives with the other contexts in lib/; the kit module re-exports it
// so that pages and dashboards keep importing it from the component kit.
export * from "../../lib/backend-context";
