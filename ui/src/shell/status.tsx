import type { Phase } from '../bridge';

export type Tone = 'plain' | 'warn' | 'busy' | 'good' | 'bad';

/** The status dot's tone for each phase. */
export const PHASE_TONES: Record<Phase, Tone> = {
  logged_out: 'plain',
  paused: 'plain',
  needs_consent: 'warn',
  offline: 'warn',
  syncing: 'busy',
  idle: 'good',
  attention: 'bad',
};

export function StatusDot({ phase }: { phase: Phase }) {
  return <span class={`status-dot ${PHASE_TONES[phase] ?? 'plain'}`} aria-hidden="true" />;
}
