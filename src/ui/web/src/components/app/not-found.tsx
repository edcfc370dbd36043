import { Button } from "/qov/components.js";
import { useRouter } from "../../lib/app-router.tsx";

export function NotFoundView() {
  const { navigate, path } = useRouter();
  return (
    <div className="flex flex-col items-center justify-center gap-3 py-24 text-center" data-testid="not-found">
      <h1 className="text-4xl font-semibold">Page not found</h1>
      <p className="max-w-md text-muted-foreground">
        Nothing lives at <span className="font-mono">{path}</span>.
      </p>
      <Button onClick={() => navigate("/")}>Go to the servers</Button>
    </div>
  );
}
