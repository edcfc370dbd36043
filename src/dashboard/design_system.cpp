// The design-system reference that ui_builder__get_design_system hands to the agent
// before it writes dashboard code. Plain data: edit the Markdown, keep the section order.
#include "dashboard/builtins.h"

namespace qov::dashboard {
namespace {

// The raw literal ends only at a closing parenthesis followed by qovmd and a quote, so the quotes,
// backslashes and parentheses in the Markdown need no escaping, but that exact sequence must not
// occur in the text. The heading starts right after the opening parenthesis, which keeps a blank
// line from coming first. Some passages depend on their position: `useToolData` "returns the same
// four values" as the `ToolData` section before it, and "the client functions below" points to the
// section that follows. The `.metric-grid` rule stands in both the example and the layout
// patterns, so change the two together.
constexpr std::string_view kDesignSystem = R"qovmd(# QOV Design System Reference

This is the literal content returned by `ui_builder__get_design_system`. Read it before writing dashboard code: it describes how dashboards are styled, which components, hooks and client functions they import, and the rules every dashboard follows.

---

## Example

A complete dashboard: a card grid of metrics, a data table with status badges, and polling.

`styles.css`:

```css
.dashboard {
  display: flex;
  flex-direction: column;
  gap: 1.5rem;
}

.metric-grid {
  display: grid;
  grid-template-columns: repeat(3, 1fr);
  gap: 1rem;
}

@media (max-width: 768px) {
  .metric-grid {
    grid-template-columns: 1fr;
  }
}

.alert-list {
  display: flex;
  flex-direction: column;
  gap: 0.5rem;
}

.alert-row {
  display: flex;
  justify-content: space-between;
  align-items: center;
}

.alert-time {
  font-family: var(--font-family-monospace);
  font-size: var(--font-size-200);
  color: var(--neutral-foreground-3-rest);
}

.table-card [data-slot="card-content"] {
  padding: 0;
}
```

`App.jsx`:

```jsx
import "./styles.css";
import {
  Card, CardHeader, CardTitle, CardDescription, CardContent,
  Table, TableHeader, TableBody, TableRow, TableHead, TableCell,
  Badge, Progress, ProgressIndicator, Spinner,
  Tabs, TabsList, TabsTrigger, TabsContent,
} from "/qov/components.js";
import { ToolData, useToolData } from "/qov/hooks.js";
import { Server, AlertTriangle } from "lucide-react";

export default function App() {
  const { data, loading, error } = useToolData("example", "list_servers", {}, { interval: 10000 });

  if (loading && !data) return <Spinner size="lg" label="Loading servers ..." />;
  if (error) return <p className="qov-status-error">{error.message ?? "The tool reported an error"}</p>;

  const servers = JSON.parse(data[0].text).servers;
  const healthy = servers.filter((s) => s.status === "healthy").length;
  const cpu = Math.round(servers.reduce((sum, s) => sum + s.cpu, 0) / servers.length);

  return (
    <div className="dashboard">
      <div className="metric-grid">
        <Card>
          <CardHeader>
            <CardDescription>Servers</CardDescription>
            <CardTitle className="qov-text-metric">{servers.length}</CardTitle>
          </CardHeader>
        </Card>
        <Card>
          <CardHeader>
            <CardDescription>Healthy</CardDescription>
            <CardTitle className="qov-text-metric qov-status-success">{healthy}</CardTitle>
          </CardHeader>
        </Card>
        <Card>
          <CardHeader>
            <CardDescription>CPU</CardDescription>
            <CardTitle className="qov-text-metric">{cpu}%</CardTitle>
          </CardHeader>
          <CardContent>
            <Progress size="md">
              <ProgressIndicator value={cpu} status={cpu > 80 ? "danger" : "default"} />
            </Progress>
          </CardContent>
        </Card>
      </div>

      <Tabs defaultValue="servers">
        <TabsList variant="underline">
          <TabsTrigger value="servers">Servers</TabsTrigger>
          <TabsTrigger value="alerts">Alerts</TabsTrigger>
        </TabsList>
        <TabsContent value="servers">
          <Card className="table-card">
            <CardContent>
              <Table>
                <TableHeader>
                  <TableRow>
                    <TableHead>Name</TableHead>
                    <TableHead>Status</TableHead>
                  </TableRow>
                </TableHeader>
                <TableBody>
                  {servers.map((s) => (
                    <TableRow key={s.name}>
                      <TableCell>
                        <Server style={{ width: 16, height: 16 }} /> {s.name}
                      </TableCell>
                      <TableCell>
                        <Badge variant="tint" color={s.status === "healthy" ? "success" : "danger"}>
                          {s.status}
                        </Badge>
                      </TableCell>
                    </TableRow>
                  ))}
                </TableBody>
              </Table>
            </CardContent>
          </Card>
        </TabsContent>
        <TabsContent value="alerts">
          <ToolData server="example" tool="list_alerts" interval={10000}>
            {({ data }) => (
              <div className="alert-list">
                {JSON.parse(data[0].text).alerts.map((a) => (
                  <div className="alert-row" key={a.id}>
                    <span className="qov-text-body">
                      <AlertTriangle style={{ width: 16, height: 16 }} /> {a.message}
                    </span>
                    <span className="alert-time">{a.time}</span>
                  </div>
                ))}
              </div>
            )}
          </ToolData>
        </TabsContent>
      </Tabs>
    </div>
  );
}
```

## Styling Model

Style a dashboard in three layers, in this order of preference:

1. **Component props** such as `variant`, `color` and `size`: the primary means. Reach for them first.
2. **`qov-` utility classes** for token-based styling that the props do not cover (text hierarchy, backgrounds, borders, status colours).
3. **The dashboard's own `styles.css`**, imported by the dashboard code (`import "./styles.css"`), for layout and custom styling in plain CSS.

Tailwind utility classes are not available to dashboards: they are internal to the management web app.

## `qov-` Utility Classes

Text hierarchy:

| Class | Effect |
|---|---|
| `qov-text-heading` | 20px, semibold, primary colour |
| `qov-text-subheading` | 16px, medium, primary colour |
| `qov-text-body` | 14px, secondary colour |
| `qov-text-caption` | 12px, muted colour |
| `qov-text-metric` | 28px, bold, primary colour |
| `qov-text-mono` | 14px, monospace font |

Backgrounds:

| Class | Effect |
|---|---|
| `qov-bg-page` | page background |
| `qov-bg-card` | card or container background |
| `qov-bg-nested` | nested container background |
| `qov-bg-brand` | brand accent background |
| `qov-bg-subtle` | transparent background (hover areas) |

The background classes get hover and active states automatically on `button` and `a` elements and on elements whose `role` attribute is `"button"` or `"link"`. Static containers get none.

Borders:

| Class | Effect |
|---|---|
| `qov-border` | visible 1px solid border |
| `qov-border-subtle` | 1px solid semi-transparent divider border |

Status text: `qov-status-success`, `qov-status-error`, `qov-status-warning`, `qov-status-info` (green, red, orange, blue text).

Status backgrounds: `qov-status-success-bg`, `qov-status-error-bg`, `qov-status-warning-bg`, `qov-status-info-bg` (green, red, orange, blue tint).

Brand text:

| Class | Effect |
|---|---|
| `qov-text-brand` | brand-coloured text on neutral backgrounds |
| `qov-text-accent` | accent (link-blue) text, colour only, no hover or underline |
| `qov-text-brand-contrast` | text on brand backgrounds (with `qov-bg-brand`) |

The brand text classes set colour only: combine them with a text-hierarchy class. Every class follows the light and dark theme.

## CSS Tokens

For `styles.css`. Dashboards render inside a shadow DOM, so document styles do not apply; use the tokens, CSS custom properties named `--{category}-{element}-{level}-{state}`.

Colours:

- Neutral backgrounds `--neutral-background-{1-6}-{state}`, foregrounds `--neutral-foreground-{1-4}-{state}` and strokes `--neutral-stroke-{1-3}-{state}`, each with the states `rest`, `hover`, `pressed` and `selected`.
- Brand: `--brand-background-1-rest`, `--brand-foreground-2-rest`.
- Status: `--status-{danger|success|warning|informational}-{background|foreground|stroke}-{1|2}-rest`.
- Chart palette: `--chart-1` to `--chart-5`.

Contrast rules:

- `--brand-foreground-1-rest` only for text on brand backgrounds.
- Brand text on neutral backgrounds: `qov-text-brand` or `--brand-foreground-2-rest`.
- Text on brand backgrounds: `qov-text-brand-contrast` or `--neutral-foreground-onBrand-rest`.
- Status text: the `qov-status-*` classes or `--status-{type}-foreground-1-rest`.
- The utility classes say `error` where component props say `danger`. Do not mix the two.

Typography (use only where the text classes do not fit):

| Token | Size | Use |
|---|---|---|
| `--font-size-100` | 10px | tiny labels |
| `--font-size-200` | 12px | captions |
| `--font-size-300` | 14px | body text (the default) |
| `--font-size-400` | 16px | subheadings |
| `--font-size-500` | 20px | section headings |
| `--font-size-600` | 24px | page titles |
| `--font-size-700` | 28px | hero numbers |

Line heights `--line-height-{100-1000}` match the font size of the same number. Font families: `--font-family-base` (Noto Sans) and `--font-family-monospace` (Noto Sans Mono).

Shadows: `--shadow-2`, `--shadow-4`, `--shadow-8`, `--shadow-16`. Radius: `--radius` (0.5rem).

## Components

Import them from `/qov/components.js`. All take the usual React props (`className`, `children`, `ref`) and rest on Radix UI primitives for accessibility, keyboard navigation and focus.

### Data display

| Component | Sub-components | Props |
|---|---|---|
| Card | `Card`, `CardHeader`, `CardTitle`, `CardDescription`, `CardAction`, `CardContent`, `CardFooter` | none; the primary layout container |
| Table | `Table`, `TableHeader`, `TableBody`, `TableFooter`, `TableRow`, `TableHead`, `TableCell`, `TableCaption` | none |
| Badge | `Badge` | `variant`: filled, tint, outline, subtle, secondary; `color`: brand, danger, success, warning, dark, blue, gray; `size`: sm, md, lg, xl; `shape`: circular, rounded, square |
| Avatar | `Avatar`, `AvatarImage`, `AvatarFallback`, `AvatarPresence`, `AvatarStack` | Avatar `variant`: default, ring; AvatarPresence `variant`: online, offline, away; AvatarFallback `variant`: neutral, brand, coloured |

### Visualisation

| Component | Sub-components | Props |
|---|---|---|
| Progress | `Progress`, `ProgressIndicator` (also `Progress.Indicator`) | Progress `size`: md, lg; ProgressIndicator `value`: 0 to 100, `status`: default, success, warning, danger, `animationStyle`: static, animated, indeterminate |
| Chart | `ChartContainer`, `ChartTooltip`, `ChartTooltipContent`, `ChartLegend`, `ChartLegendContent` | `config` maps each data key to a `label` and a `color` (use the chart tokens, `var(--chart-1)` and on); ChartTooltipContent `indicator`: line, dot, dashed. Put Recharts charts inside `ChartContainer` |

### Feedback

| Component | Sub-components | Props |
|---|---|---|
| Alert | `Alert`, `AlertTitle`, `AlertDescription` | `variant`: default, destructive |
| Spinner | `Spinner` | `variant`: default, subtle; `size`: tiny, xs, sm, md, lg, xl, huge; `label`: text, default "Loading ..." |
| Skeleton | `Skeleton` | `animation`: wave, pulse |

### Layout and structure

| Component | Sub-components | Props |
|---|---|---|
| Tabs | `Tabs`, `TabsList`, `TabsTrigger`, `TabsContent` | TabsList `variant`: default, brand, gray, border, underline; `size`: small, medium |
| Accordion | `Accordion`, `AccordionItem`, `AccordionTrigger`, `AccordionContent` | AccordionTrigger `size`: md, lg, xl |
| ScrollArea | `ScrollArea`, `ScrollBar` | ScrollBar `orientation`: vertical, horizontal |
| Separator, Divider | `Separator`, `Divider` | `orientation`: horizontal, vertical; Divider also holds a label and takes `alignment`: start, center, end |

### Actions and overlays

| Component | Sub-components | Props |
|---|---|---|
| Button | `Button` | `variant`: primary, secondary, tertiary; `color`: confirm, default, danger; `size`: sm, md, lg; `shape`: circular, rounded, square |
| Dialog | `Dialog`, `DialogTrigger`, `DialogContent`, `DialogHeader`, `DialogFooter`, `DialogTitle`, `DialogDescription`, `DialogClose` | DialogContent `size`: default, sm, md, lg, xl, 2xl and on up to 8xl |
| Tooltip | `TooltipProvider`, `Tooltip`, `TooltipTrigger`, `TooltipContent` | wrap the tree in `TooltipProvider`; TooltipContent `variant`: default, inverted, brand |
| Popover | `Popover`, `PopoverTrigger`, `PopoverContent` | none |
| DropdownMenu | `DropdownMenu`, `DropdownMenuTrigger`, `DropdownMenuContent`, `DropdownMenuItem`, `DropdownMenuLabel`, `DropdownMenuSeparator` | DropdownMenuItem `variant`: default, destructive |

### Form controls

Less common in dashboards: `Input`, `Textarea`, `Select`, `Checkbox`, `RadioGroup`, `Label`, `Field`, `Toggle`, `Switch`. Call `ui_builder__list_components` for their props.

## Runtime Hooks

Import them from `/qov/hooks.js`.

### `ToolData` (recommended)

A render-prop component that handles loading, error rendering and polling.

```jsx
<ToolData server="example" tool="get_status" args={{ verbose: true }} interval={5000}
          errorComponent={MyError}>
  {({ data, loading, error, meta }) => <pre>{data[0].text}</pre>}
</ToolData>
```

Attributes: `server`, `tool`, `args`, `interval` (milliseconds) and `errorComponent`. The child function receives `data`, `loading`, `error` and `meta`.

### `useToolData`

```js
const { data, loading, error, meta } = useToolData(server, tool, args, { interval: 5000 });
```

Returns the same four values. It fetches on mount, polls every `interval` milliseconds when that option is given, and maps every error category to `error`.

`meta` is the `_meta` of the tool's result (the management tools put diagnostic metadata there); it is absent while loading and when the result has none.

### The `data` shape

`data` is the result's `content` array, the same value that `callTool` returns inside `qov__execute`:

- `null` before the first response;
- for text (JSON included, never parsed for you): an array of one object, `[{ type: "text", text: "..." }]`;
- for multi-block content: several blocks, in order;
- for a result with `isError` set: the content array, with `error` set to `{ type: "application", content }`.

Parse JSON text yourself (`JSON.parse(data[0].text)`) and let a wrong shape throw: do not hide it behind catch-all handlers, optional chaining or empty defaults.

Discovering a tool's shape:

1. Look the tool up with `qov__explore`.
2. Call it once with `qov__execute` and return the raw result.
3. Code against the field names you observed.

Check `error` first when the tool may report errors (`error.type` is `"application"`).

The client functions below exist only inside a running dashboard: they cannot be called from `qov__execute`.

## MCP Client API

Import from `/qov/client.js` for imperative calls (event handlers, effects, dialogs). No MCP initialisation is needed in the page.

| Function | Result |
|---|---|
| `callTool(server, tool, args)` | the raw result: `content`, optional `structuredContent`, `meta`, `isError` |
| `listTools(server)` | the server's tools |
| `listServers()` | the servers |
| `readResource(server, uri)` | the resource result |
| `getResourceUrl(server, uri, options)` | a URL text, synchronously, without a request |
| `getPrompt(server, name, args)` | the prompt |
| `openDashboard(name)` | navigates the browser to that dashboard |

```js
import { callTool } from "/qov/client.js";

async function restart(name) {
  const result = await callTool("example", "restart", { name });
  if (result.isError) throw new Error(result.content[0].text);
}
```

### Reading resources

- `getResourceUrl` when the browser itself loads the bytes (an image, video or audio source, a download link). It returns `/api/servers/<server>/resources?uri=<encoded>`, percent-encoding the URI. Its option `byteRangeParam` names the URI-template variable that the server fills from the browser's `Range` header, so that media can seek; it does not check that the variable occurs in the URI, and a mismatch shows as a 400 answer when fetched. Failures show only as the element's `error` event, which carries no reason: render your own fallback and allow a retry, since a failure can be transient.
- `readResource` when script code inspects the bytes. It resolves with the `contents` array (note: not `content`); each part has `uri`, `mimeType` and either `text` or a base64 `blob`. Show a non-text part through a `data:` URL.

In both, `server` is a downstream alias as `listServers` lists it (not the gateway itself, no prefix), and `uri` is passed bare, exactly as the server publishes it: the functions encode or prefix it (`server+uri` on the wire).

```jsx
import { getResourceUrl } from "/qov/client.js";

<img src={getResourceUrl("media", "file:///charts/cpu.png")} alt="CPU usage chart" />
```

### Error contract

| Category | Cause | Promise | Value |
|---|---|---|---|
| transport | `/api/mcp` unreachable (gateway restarting, network down) | rejected | `{ type: "transport", message }` |
| protocol | a JSON-RPC error (invalid method, malformed request) | rejected | `{ type: "protocol", code, message }` |
| application | the tool's result has `isError` set | resolved | `{ type: "application", content }` |

`useToolData` puts all three into its `error`. An application error is a normal answer, not a failure of the transport.

## Import Conventions

| Path | What | Availability |
|---|---|---|
| `/qov/components.js` | the Vantor UI React components | built in, always |
| `/qov/hooks.js` | `ToolData`, `useToolData` | built in |
| `/qov/client.js` | `callTool`, `listTools`, `listServers`, `readResource`, `getResourceUrl`, `getPrompt`, `openDashboard` | built in |
| `lucide-react` | the icon library | built in |
| `@components/Name` | a shared component of this project, resolving to `.qov/ui-components/Name.jsx` | per project |

Built-in components are general-purpose primitives. Shared components hold project-specific patterns that several of the project's dashboards reuse; create them with `ui_builder__create_component`.

## Layout Patterns

For `styles.css`:

```css
/* Card grid (as in the example) */
.metric-grid {
  display: grid;
  grid-template-columns: repeat(3, 1fr);
  gap: 1rem;
}

/* Vertical stack */
.stack {
  display: flex;
  flex-direction: column;
  gap: 1.5rem;
}

/* Split layout */
.split {
  display: flex;
  gap: 1rem;
}
.split-sidebar {
  width: 16rem;
  flex-shrink: 0;
}
.split-main {
  flex: 1;
  overflow: auto;
}

/* Inline row */
.status-row {
  display: flex;
  justify-content: space-between;
  align-items: center;
  padding: 0.5rem 0;
}

/* Centred empty state */
.empty-state {
  display: flex;
  flex-direction: column;
  align-items: center;
  padding: 3rem 0;
  text-align: center;
}
```

## Guidelines

- No CSS framework classes: they do not exist inside the shadow DOM.
- No global styles: do not change the document head and do not inject style elements. Only `design-system.css` and the dashboard's `styles.css` apply.
- Never set the document title: the management web app owns it.
- Prefer component props over custom styling.
- Use the `qov-` classes for token styling and `styles.css` for layout, with the tokens as custom properties.
- Clickable elements made accessible (`button`, `a`, `role="button"`, `role="link"`) get hover states for free.
- Size `lucide-react` icons (24px by default) by inline style: 16px inline and in tables, 20px for card actions, 24px standalone, 32px or more for empty states.
- Rely on the Radix-based components for accessibility; give images alt text, controls labels, and badges and alerts meaningful text.
)qovmd";

}  // namespace

// Returns a view of the literal itself: nothing is copied or allocated, and each call gives the
// same pointer and length. The literal has static storage, so callers may keep the view for the
// life of the program and must not free it. The length leaves out the terminating null character,
// and the text ends with a newline. This function sits outside the unnamed namespace because other
// source files call it, while the constant stays private to this one.
std::string_view GetDesignSystem() { return kDesignSystem; }

}  // namespace qov::dashboard
