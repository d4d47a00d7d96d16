// The tools' marks: simple glyphs drawn for this page on a 24 x 24 view box,
// one or more filled paths each, shown in the tool's colour by ToolMark.

import type { ToolKey } from '../labels';

export interface MarkPath {
  d: string;
  /** How the path's inside is found; holes need "evenodd". */
  rule?: 'evenodd' | 'nonzero';
}

export const MARK_VIEW_BOX = '0 0 24 24';

export const BRAND_MARKS: Readonly<Record<ToolKey, readonly MarkPath[]>> = {
  // An eight-pointed star.
  claude_code: [
    {
      d: 'M12 1.5L13.22 9.04L19.42 4.58L14.96 10.78L22.5 12L14.96 13.22L19.42 19.42L13.22 14.96L12 22.5L10.78 14.96L4.58 19.42L9.04 13.22L1.5 12L9.04 10.78L4.58 4.58L10.78 9.04Z',
    },
  ],
  // A hexagonal ring.
  codex: [
    {
      d: 'M12 1.5L21.09 6.75L21.09 17.25L12 22.5L2.91 17.25L2.91 6.75ZM12 6L17.2 9L17.2 15L12 18L6.8 15L6.8 9Z',
      rule: 'evenodd',
    },
  ],
  // A pointer.
  cursor: [{ d: 'M5 2.5L19.5 12L12.8 13.6L9.6 20.5Z' }],
  // Two lenses and a bridge.
  copilot: [
    {
      d: 'M7.5 7a5 5 0 1 1 0 10a5 5 0 1 1 0-10ZM7.5 9.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5ZM16.5 7a5 5 0 1 1 0 10a5 5 0 1 1 0-10ZM16.5 9.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5Z',
      rule: 'evenodd',
    },
  ],
  // A four-pointed sparkle.
  gemini_cli: [
    {
      d: 'M12 2C12.8 7.6 16.4 11.2 22 12C16.4 12.8 12.8 16.4 12 22C11.2 16.4 7.6 12.8 2 12C7.6 11.2 11.2 7.6 12 2Z',
    },
  ],
  // A ring with a tail.
  qwen_code: [
    {
      d: 'M11 2.5a8.5 8.5 0 1 1 0 17a8.5 8.5 0 1 1 0-17ZM11 6.5a4.5 4.5 0 1 0 0 9a4.5 4.5 0 1 0 0-9Z',
      rule: 'evenodd',
    },
    { d: 'M15.6 17.4L17.4 15.6L21.5 19.7L19.7 21.5Z' },
  ],
  // A pair of square brackets.
  opencode: [{ d: 'M4 3h6v3H7v12h3v3H4ZM20 3h-6v3h3v12h-3v3h6Z' }],
  // A prompt: a chevron and a cursor line.
  cline: [{ d: 'M3 6.5L5 4.5L12.5 12L5 19.5L3 17.5L8.5 12ZM13 17h8v3h-8Z' }],
  // A triangle with a round window.
  roo_code: [{ d: 'M12 2.5L22 20.5H2ZM12 11a3 3 0 1 0 0 6a3 3 0 1 0 0-6Z', rule: 'evenodd' }],
  // A block letter K.
  kilo_code: [{ d: 'M5 3h3.5v7.2L15 3h4.3l-7 7.6L19.6 21h-4.4l-5.2-7.6-1.5 1.6V21H5Z' }],
  // A lightning bolt.
  amp: [{ d: 'M13.5 2L4 13.5h7L9.5 22L20 9.5h-7Z' }],
  // Two sails over the water line.
  windsurf: [{ d: 'M12.5 2L19.5 16h-7ZM10.5 5v11H4ZM3 18h18v2.5H3Z' }],
  // A diamond ring.
  kiro: [{ d: 'M12 2L22 12L12 22L2 12ZM12 7L7 12L12 17L17 12Z', rule: 'evenodd' }],
};
