import { useState } from 'preact/hooks';
import { errorText } from './api';

// An action button's state: running while `fn` runs, and the text of its failure.
export function useAction<A extends unknown[]>(fn: (...args: A) => Promise<unknown>) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async (...args: A) => {
    setBusy(true);
    setError('');
    try {
      await fn(...args);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return { run, busy, error };
}
