import { ArrowUp } from 'lucide-preact';
import type { UpdateInfo } from '../bridge';

/** Opens Settings and, at the next frame, scrolls to its About heading. */
export function showAbout(go: (section: 'settings') => void): void {
  go('settings');
  requestAnimationFrame(() => {
    document.getElementById('about-h')?.scrollIntoView({ behavior: 'smooth', block: 'start' });
  });
}

/** "Update to {version}", shown while an update is pending. */
export function UpdatePill({ update, go }: { update: UpdateInfo; go: (section: 'settings') => void }) {
  const text = `Update to ${update.version}`;
  return (
    <button type="button" class="update-pill" title={text} aria-label={text} onClick={() => showAbout(go)}>
      <ArrowUp size={14} aria-hidden="true" />
      <span class="update-pill-text">{text}</span>
    </button>
  );
}
