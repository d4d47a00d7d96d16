// The application logo: a gauge on a dark tile. Decorative; hidden from
// assistive technology. Colours come from the --logo-* tokens.

export interface AppLogoProps {
  /** Width and height in pixels (default 20). */
  size?: number;
}

export function AppLogo({ size = 20 }: AppLogoProps) {
  return (
    <svg class="app-logo" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <rect class="app-logo-tile" x="0.5" y="0.5" width="23" height="23" rx="5.5" />
      <path class="app-logo-scale" d="M5 16.5a7 7 0 0 1 14 0" />
      <path class="app-logo-index" d="M14.25 12.6l2.25-3.9" />
    </svg>
  );
}
