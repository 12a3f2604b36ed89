import { Link } from 'wouter-preact';
import { Card, ErrorBox, PageHeader, Table } from '../components/ui';
import { formatDate } from '../format';
import { useStats } from '../queries';

export function Dashboard() {
  const stats = useStats();
  const s = stats.data;
  return (
    <div>
      <PageHeader title="Dashboard" description="Overview of your Pevrax instance" />
      {stats.isError && <ErrorBox title="Failed to load dashboard data">{stats.error.message}</ErrorBox>}
      <div class="figures">
        {stats.isPending
          ? [0, 1, 2, 3].map((i) => <div key={i} class="figure placeholder" aria-hidden="true" />)
          : s && (
              <>
                <Figure label="Targets" value={s.target_count} />
                <Figure label="Snapshots" value={s.snapshot_count} />
                <Figure label="Storage Profiles" value={s.storage_profile_count} />
                <Figure label="Total Size" value={s.total_size_human || '0 B'} />
              </>
            )}
      </div>
      {s && (
        <Card title="Recent Snapshots">
          {s.recent_snapshots && s.recent_snapshots.length > 0 ? (
            <Table head={['Name', 'Type', 'Size', 'Created']} label="Recent Snapshots">
              {s.recent_snapshots.map((r) => (
                <tr key={r.id}>
                  <td class="wrap">
                    <Link href={`/snapshots/${r.id}`}>{r.name}</Link>
                  </td>
                  <td>{r.snapshot_type}</td>
                  <td>{r.size_human}</td>
                  <td>{formatDate(r.created_at)}</td>
                </tr>
              ))}
            </Table>
          ) : (
            <p class="muted">
              No snapshots yet. <Link href="/targets">Create a target</Link>
            </p>
          )}
        </Card>
      )}
    </div>
  );
}

function Figure(props: { label: string; value: string | number }) {
  return (
    <div class="figure" aria-label={props.label}>
      <div class="figure-label">{props.label}</div>
      <div class="figure-value">{props.value}</div>
    </div>
  );
}
