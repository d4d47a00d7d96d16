// What a view shows when it has nothing to list.

import type { ComponentChildren } from 'preact';

export interface EmptyStateProps {
  title: ComponentChildren;
  body?: ComponentChildren;
}

export function EmptyState({ title, body }: EmptyStateProps) {
  return (
    <div class="empty">
      <div class="empty-title">{title}</div>
      {body !== undefined && body !== null && body !== '' && <div class="empty-body">{body}</div>}
    </div>
  );
}
