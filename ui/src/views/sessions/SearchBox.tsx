// A search field with a leading icon and, while it holds text, a "Clear
// search" button that empties it and puts the focus back into it.

import type { Ref } from 'preact';
import { useRef } from 'preact/hooks';
import { Search, X } from 'lucide-preact';

export interface SearchBoxProps {
  value: string;
  onChange: (text: string) => void;
  placeholder: string;
  /** The field's accessible name. */
  label: string;
  inputRef?: Ref<HTMLInputElement>;
  onKeyDown?: (e: KeyboardEvent) => void;
}

export function SearchBox({ value, onChange, placeholder, label, inputRef, onKeyDown }: SearchBoxProps) {
  const own = useRef<HTMLInputElement>(null);
  const ref = (inputRef ?? own) as { current: HTMLInputElement | null };
  return (
    <div class="search-box">
      <Search size={14} class="search-icon" aria-hidden="true" />
      <input
        ref={ref}
        type="search"
        class="input"
        placeholder={placeholder}
        aria-label={label}
        spellcheck={false}
        autocomplete="off"
        value={value}
        onInput={(e) => onChange((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={onKeyDown}
      />
      {value !== '' && (
        <button
          type="button"
          class="icon-btn search-clear"
          aria-label="Clear search"
          title="Clear search"
          onClick={() => {
            onChange('');
            ref.current?.focus();
          }}
        >
          <X size={14} aria-hidden="true" />
        </button>
      )}
    </div>
  );
}
