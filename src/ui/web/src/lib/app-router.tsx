// Client-side routing of the web app: the current path lives in React state, changes go
// through the history API without reloading, and a form with unsaved changes can hold a
// navigation until the user confirms it.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import {
  Button,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "/qov/components.js";

interface RouterState {
  path: string;
  search: string;
  navigate: (to: string, options?: { replace?: boolean }) => void;
  // Marks (or clears) unsaved changes under a key; navigation asks first while any is set.
  setDirty: (key: string, dirty: boolean) => void;
}

const RouterContext = createContext<RouterState>({
  path: "/",
  search: "",
  navigate: () => {},
  setDirty: () => {},
});

export function useRouter(): RouterState {
  return useContext(RouterContext);
}

function here() {
  return { path: window.location.pathname, search: window.location.search };
}

// `at` stands for the browser's address where there is none (a page rendered ahead of time).
export function RouterProvider({ children, at }: { children: ReactNode; at?: { path: string; search: string } }) {
  const [loc, setLoc] = useState(() => at ?? here());
  const dirty = useRef(new Set<string>());
  const [pending, setPending] = useState<{ to: string; replace: boolean } | null>(null);

  const go = useCallback((to: string, replace: boolean) => {
    if (replace) window.history.replaceState(null, "", to);
    else window.history.pushState(null, "", to);
    setLoc(here());
    window.scrollTo(0, 0);
  }, []);

  const navigate = useCallback(
    (to: string, options?: { replace?: boolean }) => {
      const replace = options?.replace === true;
      if (to === window.location.pathname + window.location.search) return;
      if (dirty.current.size > 0 && !replace) {
        setPending({ to, replace });
        return;
      }
      go(to, replace);
    },
    [go],
  );

  const setDirty = useCallback((key: string, isDirty: boolean) => {
    if (isDirty) dirty.current.add(key);
    else dirty.current.delete(key);
  }, []);

  useEffect(() => {
    const onPop = () => setLoc(here());
    // Leaving the app (reload, closing the tab) with unsaved changes asks the browser's way.
    const onUnload = (e: BeforeUnloadEvent) => {
      if (dirty.current.size > 0) {
        e.preventDefault();
        e.returnValue = "";
      }
    };
    window.addEventListener("popstate", onPop);
    window.addEventListener("beforeunload", onUnload);
    return () => {
      window.removeEventListener("popstate", onPop);
      window.removeEventListener("beforeunload", onUnload);
    };
  }, []);

  return (
    <RouterContext.Provider value={{ path: loc.path, search: loc.search, navigate, setDirty }}>
      {children}
      <Dialog open={pending !== null} onOpenChange={(open: boolean) => !open && setPending(null)}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Discard unsaved changes?</DialogTitle>
            <DialogDescription>
              This form has changes that are not saved. Leaving now loses them.
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="outline" onClick={() => setPending(null)}>
              Keep editing
            </Button>
            <Button
              variant="destructive"
              onClick={() => {
                const p = pending;
                dirty.current.clear();
                setPending(null);
                if (p) go(p.to, p.replace);
              }}
            >
              Discard changes
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </RouterContext.Provider>
  );
}

// An anchor that navigates inside the app; modified clicks keep the browser's behaviour.
export function Link({
  to,
  className,
  children,
  ...rest
}: { to: string; className?: string; children?: ReactNode } & Record<string, unknown>) {
  const { navigate } = useRouter();
  return (
    <a
      href={to}
      className={className}
      onClick={(e) => {
        if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
        e.preventDefault();
        navigate(to);
      }}
      {...rest}
    >
      {children}
    </a>
  );
}
