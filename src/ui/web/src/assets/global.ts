// The one namespace every built script publishes its member on.
export function qovGlobal(): Record<string, unknown> {
  const w = window as unknown as { __qov?: Record<string, unknown> };
  if (!w.__qov) w.__qov = {};
  return w.__qov;
}
