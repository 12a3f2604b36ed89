// Shared widgets of every page. Server texts are always passed as children (rendered as text).
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Link } from 'wouter-preact';

export function PageHeader(props: {
  title: ComponentChildren;
  description?: ComponentChildren;
  actions?: ComponentChildren;
}) {
  return (
    <header class="page-header">
      <div class="page-title">
        <h1>{props.title}</h1>
        {props.description && <p class="muted">{props.description}</p>}
      </div>
      {props.actions && <div class="actions">{props.actions}</div>}
    </header>
  );
}

export function Card(props: { title?: ComponentChildren; actions?: ComponentChildren; children: ComponentChildren; id?: string }) {
  return (
    <section class="card" aria-label={typeof props.title === 'string' ? props.title : undefined} id={props.id}>
      {(props.title || props.actions) && (
        <div class="card-head">
          {props.title && <h2>{props.title}</h2>}
          {props.actions && <div class="actions">{props.actions}</div>}
        </div>
      )}
      <div class="card-body">{props.children}</div>
    </section>
  );
}

// A table that scrolls inside its box rather than widening the page.
export function Table(props: { head: ComponentChildren[]; children: ComponentChildren; label?: string }) {
  return (
    <div class="table-wrap">
      <table aria-label={props.label}>
        <thead>
          <tr>
            {props.head.map((h, i) => (
              <th key={i} scope="col">
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>{props.children}</tbody>
      </table>
    </div>
  );
}

export type BadgeTone = 'green' | 'red' | 'amber' | 'grey' | 'blue' | 'orange' | 'yellow' | 'purple' | 'indigo' | 'strong' | 'outline' | 'subdued';

export function Badge(props: { tone?: BadgeTone; children: ComponentChildren; title?: string }) {
  return (
    <span class={`badge badge-${props.tone ?? 'grey'}`} title={props.title}>
      {props.children}
    </span>
  );
}

const variants = {
  ok: ['OK', 'green', '✓'],
  synced: ['Synced', 'green', '✓'],
  compatible: ['Compatible', 'green', '✓'],
  failed: ['Failed', 'red', '✗'],
  error: ['Error', 'red', '✗'],
  incompatible: ['Incompatible', 'red', '✗'],
  warning: ['Warning', 'amber', '⚠'],
  not_synced: ['Not Synced', 'amber', '⚠'],
  n_a: ['N/A', 'grey', '–'],
  unknown: ['Unknown', 'grey', '–'],
  loading: ['Checking...', 'grey', ''],
} as const;

export type StatusVariant = keyof typeof variants;

export function StatusBadge(props: { variant: StatusVariant; children?: ComponentChildren }) {
  const [word, tone, icon] = variants[props.variant];
  return (
    <span class={`badge badge-${tone} status-${props.variant}`}>
      {props.variant === 'loading' ? <Spinner /> : <span aria-hidden="true">{icon}</span>}{' '}
      {props.children ?? word}
    </span>
  );
}

// A failure text where a badge would stand (a table cell, a result line): it wraps inside its
// box and keeps its line breaks; a long one is clamped to a few lines, with the whole text on
// hover and a toggle that opens it in place.
export function ErrorText(props: { text: string }) {
  const words = (
    <span class="error-words">
      <span aria-hidden="true">✗ </span>
      {props.text}
    </span>
  );
  if (props.text.length <= 80 && !props.text.includes('\n')) return <span class="error-text status-error">{words}</span>;
  return (
    <details class="error-text status-error">
      <summary title={props.text}>
        {words}
        <span class="error-toggle more">Show all</span>
        <span class="error-toggle less">Show less</span>
      </summary>
    </details>
  );
}

// The badge of a snapshot status's remote word.
export function RemoteSyncBadge(props: { word?: string; error?: string }) {
  switch (props.word) {
    case 'synced':
      return <StatusBadge variant="synced" />;
    case 'not_synced':
      return <StatusBadge variant="not_synced" />;
    case 'error':
      return (
        <span title={props.error}>
          <StatusBadge variant="error" />
        </span>
      );
    default:
      return <StatusBadge variant="n_a" />;
  }
}

export const Spinner = () => <span class="spinner" role="img" aria-label="working" />;

export function Loading(props: { children?: ComponentChildren }) {
  return <p class="muted">{props.children ?? 'Loading...'}</p>;
}

export function ErrorBox(props: { children: ComponentChildren; title?: string }) {
  return (
    <div class="alert alert-error" role="alert">
      {props.title && <strong>{props.title} </strong>}
      <span class="alert-text">{props.children}</span>
    </div>
  );
}

// A form's failure above the form: brought into view and focused as it appears, so that a
// save pressed at the foot of a long form is seen to fail.
export function FormError(props: { text: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!props.text || !el) return;
    el.scrollIntoView({ block: 'center' });
    el.focus({ preventScroll: true });
  }, [props.text]);
  if (!props.text) return null;
  return (
    <div ref={ref} tabIndex={-1} class="alert alert-error" role="alert">
      <span class="alert-text">{props.text}</span>
    </div>
  );
}

export function Notice(props: { tone?: 'info' | 'success' | 'error'; children: ComponentChildren }) {
  const tone = props.tone ?? 'info';
  return (
    <div class={`alert alert-${tone}`} role={tone === 'error' ? 'alert' : 'status'}>
      {props.children}
    </div>
  );
}

export function EmptyState(props: { title: string; text: string; action?: ComponentChildren; icon?: string }) {
  return (
    <div class="empty">
      <div class="empty-icon" aria-hidden="true">
        {props.icon ?? '○'}
      </div>
      <h3>{props.title}</h3>
      <p class="muted">{props.text}</p>
      {props.action}
    </div>
  );
}

export function DetailRow(props: { label: string; value: ComponentChildren; mono?: boolean; href?: string }) {
  const v = props.href ? <Link href={props.href}>{props.value}</Link> : props.value;
  return (
    <div class="detail-row">
      <dt>{props.label}</dt>
      <dd class={props.mono ? 'mono' : undefined} title={typeof props.value === 'string' ? props.value : undefined}>
        {v}
      </dd>
    </div>
  );
}

export const Details = (props: { children: ComponentChildren }) => <dl class="details">{props.children}</dl>;

export function BackLink(props: { href: string; children: ComponentChildren }) {
  return (
    <Link href={props.href} class="back">
      <span aria-hidden="true">← </span>
      {props.children}
    </Link>
  );
}

type ButtonProps = JSX.HTMLAttributes<HTMLButtonElement> & {
  variant?: 'primary' | 'secondary' | 'danger' | 'ghost';
  disabled?: boolean;
  type?: 'button' | 'submit';
};

export function Button({ variant = 'secondary', type = 'button', ...rest }: ButtonProps) {
  return <button type={type} class={`btn btn-${variant}`} {...rest} />;
}

export function LinkButton(props: { href: string; children: ComponentChildren; variant?: 'primary' | 'secondary' | 'ghost'; label?: string }) {
  return (
    <Link href={props.href} class={`btn btn-${props.variant ?? 'secondary'}`} aria-label={props.label}>
      {props.children}
    </Link>
  );
}

// A modal on the platform's dialog element: focus stays inside and Escape closes it unless
// `locked`.
export function Modal(props: {
  open: boolean;
  title: string;
  onClose: () => void;
  locked?: boolean;
  children: ComponentChildren;
  wide?: boolean;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (props.open && !d.open) d.showModal();
    if (!props.open && d.open) d.close();
  }, [props.open]);
  return (
    <dialog
      ref={ref}
      class={props.wide ? 'modal wide' : 'modal'}
      aria-label={props.title}
      onCancel={(e) => {
        e.preventDefault();
        if (!props.locked) props.onClose();
      }}
    >
      {props.open && (
        <div class="modal-body">
          <h2>{props.title}</h2>
          {props.children}
        </div>
      )}
    </dialog>
  );
}

export function ConfirmDialog(props: {
  open: boolean;
  title: string;
  text: ComponentChildren;
  confirmLabel?: string;
  onConfirm: () => Promise<unknown>;
  onClose: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const confirm = async () => {
    setBusy(true);
    setError('');
    try {
      await props.onConfirm();
      props.onClose();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal open={props.open} title={props.title} onClose={props.onClose} locked={busy}>
      <p>{props.text}</p>
      {error && <ErrorBox>{error}</ErrorBox>}
      <div class="actions end">
        <Button onClick={props.onClose} disabled={busy}>
          Cancel
        </Button>
        <Button variant="danger" onClick={confirm} disabled={busy}>
          {busy ? 'Deleting...' : (props.confirmLabel ?? 'Delete')}
        </Button>
      </div>
    </Modal>
  );
}

// Puts `text` on the clipboard; says so when the browser offers no clipboard here.
export function CopyButton(props: { text: string; label?: string; copiedLabel?: string; title?: string }) {
  const [state, setState] = useState<'idle' | 'copied' | 'unavailable'>('idle');
  const timer = useRef<number>();
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = async () => {
    let next: 'copied' | 'unavailable' = 'copied';
    try {
      if (!navigator.clipboard?.writeText) throw new Error('no clipboard');
      await navigator.clipboard.writeText(props.text);
    } catch {
      next = 'unavailable';
    }
    setState(next);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setState('idle'), next === 'copied' ? 2000 : 4000);
  };
  const title = props.title ?? 'Copy to clipboard';
  return (
    <span class="copy">
      <Button variant="ghost" onClick={copy} aria-label={props.label ? undefined : title} title={title}>
        {state === 'copied'
          ? props.label
            ? (props.copiedLabel ?? 'Copied')
            : '✓'
          : (props.label ?? 'Copy')}
      </Button>
      {state === 'unavailable' && (
        <span class="muted small" role="status">
          Clipboard not available here; select the text and copy it by hand.
        </span>
      )}
    </span>
  );
}

// A labelled form field; `hint` goes below the control.
export function Field(props: { label: string; id: string; children: ComponentChildren; hint?: ComponentChildren }) {
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      {props.children}
      {props.hint && <p class="hint">{props.hint}</p>}
    </div>
  );
}
