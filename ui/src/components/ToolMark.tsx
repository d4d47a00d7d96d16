// A tool's mark: its glyph in the tool's colour on a light tint of it, or,
// for a tool without a glyph, its initials in white on the tool's colour.
// Decorative: the tool's name is given next to it or by the control around it.

import { toolColor, toolInitials } from '../labels';
import { BRAND_MARKS, MARK_VIEW_BOX, type MarkPath } from './marks';

export type ToolMarkSize = 'sm' | 'xs';

export interface ToolMarkProps {
  tool: string;
  /** None: 28 px; "sm": 22 px; "xs": 16 px. */
  size?: ToolMarkSize;
}

export function toolMarkPaths(tool: string): readonly MarkPath[] | null {
  return Object.prototype.hasOwnProperty.call(BRAND_MARKS, tool) ? BRAND_MARKS[tool as keyof typeof BRAND_MARKS] : null;
}

export function ToolMark({ tool, size }: ToolMarkProps) {
  const paths = toolMarkPaths(tool);
  const sizeClass = size ? ` ${size}` : '';
  // The colour reaches the style sheet as a custom property set through the
  // CSSOM, which the page's security policy allows (a style attribute would not be).
  const colour = { '--mark': toolColor(tool) };
  if (!paths) {
    return (
      <span class={`tool-mark initials${sizeClass}`} style={colour} aria-hidden="true">
        {toolInitials(tool)}
      </span>
    );
  }
  return (
    <span class={`tool-mark${sizeClass}`} style={colour} aria-hidden="true">
      <svg viewBox={MARK_VIEW_BOX} focusable="false">
        {paths.map((path) => (
          <path d={path.d} fill-rule={path.rule} />
        ))}
      </svg>
    </span>
  );
}
