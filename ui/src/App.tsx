import { Link, Route, Switch, useLocation } from 'wouter-preact';
import { useHistoryDepth } from './history';
import { useHealth } from './queries';
import { isCurrent, nav, routes } from './routes';

function Sidebar() {
  const [location] = useLocation();
  const health = useHealth();
  return (
    <nav class="sidebar" aria-label="Main">
      <div class="brand">Pevrax</div>
      <ul>
        {nav.map((n) => (
          <li key={n.href}>
            <Link
              href={n.href}
              class={isCurrent(n.href, location) ? 'nav-link active' : 'nav-link'}
              aria-current={isCurrent(n.href, location) ? 'page' : undefined}
            >
              {n.label}
            </Link>
          </li>
        ))}
      </ul>
      {health.data?.version && <div class="version muted">{health.data.version}</div>}
    </nav>
  );
}

function NotFound() {
  return (
    <div>
      <h1>Page not found</h1>
      <p class="muted">
        There is no page at this address. <Link href="/">Go to the dashboard</Link>
      </p>
    </div>
  );
}

export function App() {
  useHistoryDepth();
  return (
    <div class="shell">
      <Sidebar />
      <main class="content">
        <Switch>
          {routes.map((r) => (
            <Route key={r.path} path={r.path} component={r.page} />
          ))}
          <Route component={NotFound} />
        </Switch>
      </main>
    </div>
  );
}
