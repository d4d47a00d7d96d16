// Settings, "Content capture": the workspace's policy as it applies to this
// user, with the switch, or the exemption request and its withdrawal. The new
// policy arrives with the next state document.

import { useEffect, useRef, useState } from 'preact/hooks';
import { callCommand, type ContentCapture } from '../../bridge';
import { Spinner, Switch, SwitchRow } from '../../components';
import { useAction } from '../../hooks/useAction';
import { captureLabel, NO_WORKSPACE_SETTING } from '../../labels';
import { FeedbackBanner } from './FeedbackBanner';

/** The longest exemption reason the form takes. */
export const REASON_MAX = 500;

export type CaptureControl = 'checking' | 'none' | 'switch' | 'disabled' | 'pending' | 'approved' | 'required';

/** Which control the section shows for the content-capture object
 *  (`received`: it came, null included). */
export function captureControl(capture: ContentCapture | null | undefined, received = false): CaptureControl {
  if (!capture) return received ? 'none' : 'checking';
  if (capture.policy === 'optional' || (!capture.policy && capture.can_change === true)) return 'switch';
  if (capture.policy === 'disabled') return 'disabled';
  const status = capture.exemption?.status;
  if (status === 'pending') return 'pending';
  if (status === 'approved') return 'approved';
  return 'required';
}

export function ContentCaptureSection({
  capture,
  received = false,
}: {
  capture: ContentCapture | null;
  received?: boolean;
}) {
  const action = useAction();
  return (
    <section aria-labelledby="cc-h" class="settings-section">
      <h2 id="cc-h">Content capture</h2>
      <CaptureControlView capture={capture} received={received} action={action} />
      <FeedbackBanner feedback={action.feedback} />
      <div class="settings-notes small muted">
        <p>
          When on, your prompts and the AI's replies from Claude Code and Codex are uploaded with your usage, plus short
          excerpts (up to 2 KB) of tool output and file content. On first sign-in it includes the last 14 days. Other
          tools send usage only.
        </p>
        <p>
          Secrets such as keys, tokens and passwords are masked on this computer before anything leaves it. You and your
          workspace admins can read it.
        </p>
        <p>Turning it off stops new capture. What was already uploaded stays until an admin deletes it.</p>
      </div>
    </section>
  );
}

type Action = ReturnType<typeof useAction>;

function CaptureControlView({
  capture,
  received,
  action,
}: {
  capture: ContentCapture | null;
  received: boolean;
  action: Action;
}) {
  const { busy, run } = action;
  switch (captureControl(capture, received)) {
    case 'none':
      return <div class="settings-line">{NO_WORKSPACE_SETTING}</div>;
    case 'checking':
      return (
        <div class="settings-line muted">
          <Spinner />
          Checking your workspace's setting
        </div>
      );
    case 'switch': {
      const on = capture!.enabled === true;
      return (
        <SwitchRow
          label="Capture content"
          hint={captureLabel(capture).label}
          control={
            <Switch
              checked={on}
              disabled={busy}
              label="Capture content"
              onChange={(enabled) =>
                void run(
                  () => callCommand('set_content_preference', { enabled }),
                  enabled
                    ? 'Content capture is on. New prompts and replies will be uploaded.'
                    : 'Content capture is off. Nothing new will be captured.',
                )
              }
            />
          }
        />
      );
    }
    case 'disabled':
      return <p class="settings-line">Turned off by your workspace admin</p>;
    case 'pending':
      return (
        <Withdraw
          title="Exemption requested"
          text="Waiting for an admin. Capture stays on until they decide."
          button="Withdraw request"
          success="Request withdrawn."
          action={action}
        />
      );
    case 'approved':
      return (
        <Withdraw
          title="Off, exemption approved"
          text="Withdrawing turns capture back on."
          button="Withdraw exemption"
          success="Exemption withdrawn. Content capture is on again."
          action={action}
        />
      );
    case 'required':
      return <Required capture={capture!} action={action} />;
  }
}

function Withdraw({
  title,
  text,
  button,
  success,
  action,
}: {
  title: string;
  text: string;
  button: string;
  success: string;
  action: Action;
}) {
  return (
    <div class="settings-row">
      <div class="settings-row-text">
        <div>{title}</div>
        <div class="small muted">{text}</div>
      </div>
      <button
        type="button"
        class="btn outline sm"
        disabled={action.busy}
        onClick={() => void action.run(() => callCommand('withdraw_exemption'), success)}
      >
        {button}
      </button>
    </div>
  );
}

function Required({ capture, action }: { capture: ContentCapture; action: Action }) {
  const [open, setOpen] = useState(false);
  const [reason, setReason] = useState('');
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (open) field.current?.focus();
  }, [open]);

  const denied = capture.exemption?.status === 'denied';
  const note = denied ? capture.exemption?.note : null;
  const send = async (e: Event) => {
    e.preventDefault();
    const ok = await action.run(() => callCommand('request_exemption', { reason }), 'Request sent to your admins.');
    if (ok) {
      setOpen(false);
      setReason('');
    }
  };

  return (
    <div class="settings-required">
      <div class="settings-row">
        <div class="settings-row-text">
          <div>Required by your workspace admin</div>
          {denied && <div class="small muted">Your last exemption request was declined.</div>}
        </div>
        {!open && (
          <button type="button" class="btn outline sm" onClick={() => setOpen(true)}>
            {denied ? 'Ask again' : 'Request exemption'}
          </button>
        )}
      </div>
      {note && <blockquote class="quote small secondary">{note}</blockquote>}
      {open && (
        <form class="exemption-form" onSubmit={(e) => void send(e)}>
          <div class="field">
            <label for="exemption-reason">Why should content capture be off for you?</label>
            <textarea
              id="exemption-reason"
              ref={field}
              class="textarea"
              maxLength={REASON_MAX}
              value={reason}
              onInput={(e) => setReason((e.currentTarget as HTMLTextAreaElement).value)}
            />
          </div>
          <div class="exemption-actions">
            <span class="small muted" aria-live="polite">
              {reason.length}/{REASON_MAX}
            </span>
            <button type="button" class="btn ghost sm" onClick={() => setOpen(false)}>
              Cancel
            </button>
            <button type="submit" class="btn primary sm" disabled={action.busy || reason.trim() === ''}>
              Send request
            </button>
          </div>
        </form>
      )}
    </div>
  );
}
