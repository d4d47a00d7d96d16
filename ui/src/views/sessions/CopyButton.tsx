// A small button that writes a text to the clipboard. After the write it
// shows a check mark and is named "Copied" for 1.2 s; a failed write changes
// nothing. Its click never reaches the element around it.

import { useEffect, useRef, useState } from 'preact/hooks';
import { Check, Copy } from 'lucide-preact';

export const COPIED_MS = 1200;

export interface CopyButtonProps {
  text: string;
  /** The accessible name and tooltip before copying ("Copy prompt"). */
  label: string;
}

export function CopyButton({ text, label }: CopyButtonProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const copy = (e: MouseEvent) => {
    e.stopPropagation();
    let write: Promise<void>;
    try {
      write = navigator.clipboard.writeText(text);
    } catch (error) {
      write = Promise.reject(error);
    }
    write.then(
      () => {
        if (!live.current) return;
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => undefined,
    );
  };

  const name = copied ? 'Copied' : label;
  return (
    <button
      type="button"
      class={`icon-btn copy-btn${copied ? ' copied' : ''}`}
      aria-label={name}
      title={name}
      onClick={copy}
    >
      {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
    </button>
  );
}
