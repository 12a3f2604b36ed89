// Tag input (lists of names) and key-value input (row filters and limits).
import { useRef, useState } from 'preact/hooks';
import { addTags, kvValue, splitTags } from '../format';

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

const onEnter = (f: () => void) => (e: KeyboardEvent) => {
  if (e.key === 'Enter') {
    e.preventDefault();
    f();
  }
};

// The new entry's fields, held by the form so that an entry typed but not added is not lost
// on save.
export type KVDraft = { key: string; value: string };
export const emptyDraft: KVDraft = { key: '', value: '' };

export function KeyValueInput<V extends string | number>(props: {
  id: string;
  value: Record<string, V>;
  onChange: (v: Record<string, V>) => void;
  draft: KVDraft;
  onDraft: (d: KVDraft) => void;
  numeric?: boolean;
  keyPlaceholder?: string;
  valuePlaceholder?: string;
}) {
  const valueField = useRef<HTMLInputElement>(null);
  const { draft, onDraft } = props;
  const conv = (s: string) => kvValue(s, !!props.numeric) as V;
  const add = () => {
    const key = draft.key.trim();
    if (key === '') return;
    props.onChange({ ...props.value, [key]: conv(draft.value) });
    onDraft(emptyDraft);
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
        <input
          id={props.id}
          aria-label="Table"
          placeholder={props.keyPlaceholder}
          value={draft.key}
          onInput={(e) => onDraft({ ...draft, key: e.currentTarget.value })}
          // Enter goes on to the value rather than submitting the form.
          onKeyDown={onEnter(() => valueField.current?.focus())}
        />
        <input
          ref={valueField}
          aria-label={props.numeric ? 'Limit' : 'Condition'}
          placeholder={props.valuePlaceholder}
          value={draft.value}
          onInput={(e) => onDraft({ ...draft, value: e.currentTarget.value })}
          onKeyDown={onEnter(add)}
        />
        <button type="button" class="btn btn-secondary" onClick={add}>
          Add
        </button>
      </div>
    </div>
  );
}
