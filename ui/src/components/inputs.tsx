// Tag input (lists of names) and key-value input (row filters and limits).
import { useState } from 'preact/hooks';
import { addTags, splitTags } from '../format';

export function TagInput(props: { id: string; value: string[]; onChange: (v: string[]) => void; placeholder?: string }) {
  const [text, setText] = useState('');
  const commit = (t: string) => {
    const p = t.trim();
    if (p !== '') props.onChange(addTags(props.value, [p]));
    setText('');
  };
  return (
    <div class="tags">
      {props.value.map((tag) => (
        <span class="tag" key={tag}>
          {tag}
          <button
            type="button"
            class="tag-remove"
            aria-label={`Remove ${tag}`}
            onClick={() => props.onChange(props.value.filter((t) => t !== tag))}
          >
            ×
          </button>
        </span>
      ))}
      <input
        id={props.id}
        value={text}
        placeholder={props.value.length === 0 ? props.placeholder : ''}
        onInput={(e) => {
          const v = e.currentTarget.value;
          if (v.includes(',')) {
            const { parts, rest } = splitTags(v);
            props.onChange(addTags(props.value, parts));
            setText(rest);
            e.currentTarget.value = rest;
          } else setText(v);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            commit(text);
          } else if (e.key === 'Backspace' && text === '' && props.value.length > 0) {
            props.onChange(props.value.slice(0, -1));
          }
        }}
        onBlur={() => commit(text)}
      />
    </div>
  );
}

export function KeyValueInput<V extends string | number>(props: {
  id: string;
  value: Record<string, V>;
  onChange: (v: Record<string, V>) => void;
  numeric?: boolean;
  keyPlaceholder?: string;
  valuePlaceholder?: string;
}) {
  const [k, setK] = useState('');
  const [v, setV] = useState('');
  const conv = (s: string): V => {
    if (!props.numeric) return s as V;
    const n = Number(s);
    return (s.trim() === '' || Number.isNaN(n) ? 0 : Math.trunc(n)) as V;
  };
  const add = () => {
    const key = k.trim();
    if (key === '') return;
    props.onChange({ ...props.value, [key]: conv(v) });
    setK('');
    setV('');
  };
  return (
    <div class="kv">
      {Object.entries(props.value).map(([key, val]) => (
        <div class="kv-row" key={key}>
          <code class="kv-key">{key}</code>
          <input
            aria-label={`Value for ${key}`}
            value={String(val)}
            onInput={(e) => props.onChange({ ...props.value, [key]: conv(e.currentTarget.value) })}
          />
          <button
            type="button"
            class="btn btn-ghost"
            aria-label={`Remove ${key}`}
            onClick={() => {
              const next = { ...props.value };
              delete next[key];
              props.onChange(next);
            }}
          >
            ×
          </button>
        </div>
      ))}
      <div class="kv-row">
        <input id={props.id} aria-label="Table" placeholder={props.keyPlaceholder} value={k} onInput={(e) => setK(e.currentTarget.value)} />
        <input
          aria-label={props.numeric ? 'Limit' : 'Condition'}
          placeholder={props.valuePlaceholder}
          value={v}
          onInput={(e) => setV(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              add();
            }
          }}
        />
        <button type="button" class="btn btn-secondary" onClick={add}>
          Add
        </button>
      </div>
    </div>
  );
}
