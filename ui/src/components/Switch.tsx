// Switch: an on/off button with the role "switch". SwitchRow: a settings row
// with a label, an optional hint and a control at the right.

import type { ComponentChildren } from 'preact';

export interface SwitchProps {
  checked: boolean;
  /** Called with the opposite of `checked` when the switch is clicked. */
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  /** The switch's accessible name. */
  label: string;
}

export function Switch({ checked, onChange, disabled = false, label }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    />
  );
}

export interface SwitchRowProps {
  /** One line, cut with an ellipsis; the full text is the tooltip. */
  label: string;
  hint?: ComponentChildren;
  control: ComponentChildren;
}

export function SwitchRow({ label, hint, control }: SwitchRowProps) {
  return (
    <div class="switch-row">
      <div class="switch-row-text">
        <div class="switch-row-label" title={label}>
          {label}
        </div>
        {hint !== undefined && hint !== null && hint !== '' && <div class="switch-row-hint">{hint}</div>}
      </div>
      {control}
    </div>
  );
}
