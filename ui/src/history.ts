// Where the tab's history stands in this app: each entry carries its depth, the first page
// opened in the tab being 0, so that Cancel knows whether going back stays in the app.
import { useEffect } from 'preact/hooks';
import { useLocation } from 'wouter-preact';

const KEY = 'pevraxDepth';
let depth = -1;

const stored = () => {
  const s: unknown = history.state;
  return s && typeof s === 'object' && typeof (s as Record<string, unknown>)[KEY] === 'number'
    ? ((s as Record<string, unknown>)[KEY] as number)
    : undefined;
};

// Marks each entry as the app reaches it; the shell calls it once.
export function useHistoryDepth() {
  const [location] = useLocation();
  useEffect(() => {
    const known = stored();
    if (known !== undefined) {
      depth = known;
      return;
    }
    depth += 1;
    const s: unknown = history.state;
    history.replaceState({ ...(s && typeof s === 'object' ? s : {}), [KEY]: depth }, '');
  }, [location]);
}

// Back to the previous page when it is one of this app's, else to `fallback`.
export function useBackOr(fallback: string) {
  const [, navigate] = useLocation();
  return () => {
    if (depth > 0) history.back();
    else navigate(fallback);
  };
}
