// The browser MCP client: one JSON-RPC request per call, POSTed to the web server's MCP
// endpoint. Failures are thrown as plain objects with a `type` so that callers can tell
// transport trouble from protocol errors.

export type ClientError =
  | { type: "transport"; message: string }
  | { type: "protocol"; code: number; message: string };

export interface ToolResult {
  content: unknown[];
  isError: boolean;
  structuredContent?: unknown;
  meta?: Record<string, unknown>;
}

let nextId = 1;

async function request(method: string, params: Record<string, unknown>): Promise<any> {
  const id = nextId++;
  let res: Response;
  try {
    res = await fetch("/api/mcp", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-QOV-Request": "1" },
      body: JSON.stringify({ jsonrpc: "2.0", id, method, params }),
    });
  } catch (e) {
    throw { type: "transport", message: e instanceof Error ? e.message : String(e) } as ClientError;
  }
  if (!res.ok) {
    throw { type: "transport", message: `HTTP ${res.status} ${res.statusText}` } as ClientError;
  }
  const text = await res.text();
  let body: any;
  try {
    body = JSON.parse(text);
  } catch (e) {
    throw {
      type: "transport",
      message: "Invalid JSON response: " + (e instanceof Error ? e.message : String(e)),
    } as ClientError;
  }
  if (body && typeof body === "object" && body.error) {
    throw { type: "protocol", code: body.error.code, message: body.error.message } as ClientError;
  }
  return body?.result;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export async function callTool(
  server: string,
  tool: string,
  args?: Record<string, unknown>,
): Promise<ToolResult> {
  const result = await request("tools/call", { name: `${server}__${tool}`, arguments: args ?? {} });
  const out: ToolResult = {
    content: Array.isArray(result?.content) ? result.content : [],
    isError: result?.isError === true,
  };
  if (result && "structuredContent" in result) out.structuredContent = result.structuredContent;
  if (isObject(result?._meta)) out.meta = result._meta;
  return out;
}

export async function listTools(server: string): Promise<any[]> {
  const result = await request("tools/list", {});
  const tools: any[] = Array.isArray(result?.tools) ? result.tools : [];
  return tools.filter((t) => typeof t?.name === "string" && t.name.startsWith(`${server}__`));
}

export async function listServers(): Promise<any[]> {
  const result = await callTool("qov", "status");
  const servers = result.meta?.qov_servers;
  return Array.isArray(servers) ? servers : [];
}

export function readResource(server: string, uri: string): Promise<any> {
  return request("resources/read", { uri: `${server}+${uri}` });
}

export function getResourceUrl(
  server: string,
  uri: string,
  options?: { byteRangeParam?: string },
): string {
  let url = `/api/servers/${encodeURIComponent(server)}/resources?uri=${encodeURIComponent(uri)}`;
  if (options && options.byteRangeParam !== undefined)
    url += `&byte_range_param=${encodeURIComponent(options.byteRangeParam)}`;
  return url;
}

export function getPrompt(
  server: string,
  name: string,
  args?: Record<string, unknown>,
): Promise<any> {
  return request("prompts/get", { name: `${server}__${name}`, arguments: args });
}

export function openDashboard(name: string): void {
  window.location.assign(`/dashboards/${encodeURIComponent(name)}/`);
}
