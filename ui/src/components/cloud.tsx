// What the settings and cloud pages show when a hosted-service read gives nothing.
import { ApiError, errorText } from '../api';

// The proxy routes keep the client serve started with: after a first save of the settings they
// answer this until serve is started again.
export const unapplied = (e: unknown) => e instanceof ApiError && e.status === 400 && e.message === 'cloud not configured';

export const RestartHint = () => (
  <>
    The saved settings take effect when <code>pevrax serve</code> is started again.
  </>
);

// The line a card shows in place of a list that could not be read.
export function ReadFailed({ error, what }: { error: unknown; what: string }) {
  return (
    <p class="muted" role="status">
      {unapplied(error) ? (
        <>
          Not available yet. <RestartHint />
        </>
      ) : (
        `Could not load ${what}: ${errorText(error)}`
      )}
    </p>
  );
}
