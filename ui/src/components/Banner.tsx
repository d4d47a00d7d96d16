// A message box with an icon, a title and an optional body and action. A
// "bad" banner is announced at once (role "alert"), the others politely.

import type { ComponentChildren } from 'preact';
import { CircleAlert, CircleCheck, Info } from 'lucide-preact';

export type BannerTone = 'good' | 'info' | 'warn' | 'bad';

export interface BannerProps {
  tone?: BannerTone;
  title: ComponentChildren;
  body?: ComponentChildren;
  /** A control at the right, for example a retry button. */
  action?: ComponentChildren;
}

const ICONS = { good: CircleCheck, info: Info, warn: CircleAlert, bad: CircleAlert } as const;

export function Banner({ tone = 'info', title, body, action }: BannerProps) {
  const Icon = ICONS[tone];
  return (
    <div class={`banner ${tone} feedback`} role={tone === 'bad' ? 'alert' : 'status'}>
      <Icon class="banner-icon" size={16} aria-hidden="true" />
      <div class="banner-text">
        <div class="banner-title">{title}</div>
        {body !== undefined && body !== null && body !== '' && <div class="banner-body">{body}</div>}
      </div>
      {action !== undefined && action !== null && <div class="banner-action">{action}</div>}
    </div>
  );
}
