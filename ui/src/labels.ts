// Names, marks and colours that every screen shares. Pure functions; nothing
// here calls the native side.
//
//   TOOL_KEYS          the thirteen tool keys, in the application's tool order
//   TOOL_LABELS        tool key -> display name ("GitHub Copilot")
//   TOOL_NOTES         tool key -> the note shown beside tools with limited local data
//   TOOL_INITIALS      tool key -> the initials a tool mark shows without a brand mark
//   PINNED_TOOLS       the tools listed first (see compareTools)
//   DETECT_ONLY_TOOLS  the tools that keep no usage on the computer
//   toolLabel(key)     display name; unknown keys are spelled out from the key
//   toolInitials(key)  initials; unknown keys give their first letter upper-cased
//   compareTools(a, b) pinned tools first, then the keys in locale order
//   toolColor(key)     a CSS colour: "var(--tool-<key>)" or a hashed fallback
//   modelLabel(id)     display name of a model id ("Claude Sonnet 4.5")
//   modelLabels(rows)  the display names of one table's models, each with its
//                      raw name too where two rows of a tool would read alike
//   captureLabel(cc, received)  {on, label} of the state's content-capture
//                      object (received: it came, null included)
//   planLabel(text)    display name of a tool account's plan ("Subscription")
//   WITH_CACHE_READS, WITHOUT_CACHE_READS  what a token figure counts beside
//                      input, output and cache writes

/** What a token figure counts besides input, output and cache writes: the
 *  overview's figures count cache reads, every other view's leave them out. */
export const WITH_CACHE_READS = 'incl. cache reads';
export const WITHOUT_CACHE_READS = 'excl. cache reads';

export type ToolKey =
  | 'claude_code'
  | 'codex'
  | 'cursor'
  | 'copilot'
  | 'gemini_cli'
  | 'qwen_code'
  | 'opencode'
  | 'cline'
  | 'roo_code'
  | 'kilo_code'
  | 'amp'
  | 'windsurf'
  | 'kiro';

export const TOOL_KEYS: readonly ToolKey[] = [
  'claude_code',
  'codex',
  'cursor',
  'copilot',
  'gemini_cli',
  'qwen_code',
  'opencode',
  'cline',
  'roo_code',
  'kilo_code',
  'amp',
  'windsurf',
  'kiro',
];

export const TOOL_LABELS: Readonly<Record<ToolKey, string>> = {
  claude_code: 'Claude Code',
  codex: 'Codex',
  cursor: 'Cursor',
  copilot: 'GitHub Copilot',
  gemini_cli: 'Gemini CLI',
  qwen_code: 'Qwen Code',
  opencode: 'OpenCode',
  cline: 'Cline',
  roo_code: 'Roo Code',
  kilo_code: 'Kilo Code',
  amp: 'Amp',
  windsurf: 'Windsurf',
  kiro: 'Kiro',
};

export const TOOL_NOTES: Readonly<Partial<Record<ToolKey, string>>> = {
  cursor: "Cursor doesn't keep token counts on this computer, so Ambrel only detects it.",
  windsurf: "Windsurf doesn't keep readable usage on this computer, so Ambrel only detects it.",
  kiro: "Kiro doesn't keep reliable token counts on this computer, so Ambrel only detects it.",
  copilot:
    'Copilot CLI tokens are counted. Copilot Chat in VS Code keeps no reliable token counts, so its sessions show without tokens.',
};

export const TOOL_INITIALS: Readonly<Record<ToolKey, string>> = {
  claude_code: 'C',
  codex: 'X',
  cursor: 'Cu',
  copilot: 'Co',
  gemini_cli: 'G',
  qwen_code: 'Q',
  opencode: 'O',
  cline: 'Cl',
  roo_code: 'R',
  kilo_code: 'K',
  amp: 'A',
  windsurf: 'W',
  kiro: 'Ki',
};

export const PINNED_TOOLS: readonly ToolKey[] = ['claude_code', 'codex', 'cursor'];

export const DETECT_ONLY_TOOLS: readonly ToolKey[] = ['cursor', 'windsurf', 'kiro'];

export function isToolKey(key: string): key is ToolKey {
  return Object.prototype.hasOwnProperty.call(TOOL_LABELS, key);
}

/** The display name of a tool; an unknown key is spelled out from its words
 *  ("foo_tool" gives "FOO Tool", "my-code" gives "MY Code"). */
export function toolLabel(key: string): string {
  if (isToolKey(key)) return TOOL_LABELS[key];
  return key
    .split(/[_-]/)
    .filter((word) => word !== '')
    .map((word) => (word.length <= 3 && word.toLowerCase() !== 'code' ? word.toUpperCase() : capitalise(word)))
    .join(' ');
}

/** The note shown beside a tool whose local data is limited, or null. */
export function toolNote(key: string): string | null {
  return (isToolKey(key) && TOOL_NOTES[key]) || null;
}

export function toolInitials(key: string): string {
  if (isToolKey(key)) return TOOL_INITIALS[key];
  const first = Array.from(key)[0];
  return first === undefined ? '?' : first.toUpperCase();
}

/** Sort order of tool keys: the pinned tools first in their order, then the
 *  rest by locale comparison of their keys. */
export function compareTools(a: string, b: string): number {
  const rank = (key: string) => {
    const at = (PINNED_TOOLS as readonly string[]).indexOf(key);
    return at === -1 ? 99 : at;
  };
  return rank(a) - rank(b) || a.localeCompare(b);
}

// Tools whose colour has a variable of its own in the style sheet.
const OWN_COLOURS: ReadonlySet<string> = new Set([
  'claude_code',
  'codex',
  'cursor',
  'copilot',
  'gemini_cli',
  'cline',
  'windsurf',
  'kiro',
]);

/** The colour of a tool as a CSS value. Tools without a variable of their own
 *  get one of the four fallback colours, chosen by a hash of the key. */
export function toolColor(key: string): string {
  if (OWN_COLOURS.has(key)) return `var(--tool-${key.replace(/_/g, '-')})`;
  let hash = 0;
  for (let i = 0; i < key.length; i++) {
    hash = (Math.imul(hash, 31) + key.charCodeAt(i)) >>> 0;
  }
  return `var(--tool-x${(hash % 4) + 1})`;
}

// A date or moving-version suffix of a model id: "-20250929", "@2024-08-06",
// "-latest", "-preview".
const MODEL_SUFFIX = /[-@](?:20\d{6}|\d{4}-\d{2}-\d{2}|latest|preview)$/i;
// How a cloud platform names a model, as Claude Code logs it there: Amazon
// Bedrock puts an inference profile's region ("us.", "eu.", "jp.", "apac.",
// "global." ...) and the provider ("anthropic.") before the name and the
// model's version after it ("-v1:0", "-v1:0:200k", and after that prefix
// also "-v1" following a number); Google Vertex AI puts the date after "@"
// (MODEL_SUFFIX), and a "converse/" path goes with everything up to the
// last "/".
const CLOUD_PREFIX =
  /^(?:[a-z]{2,6}(?:-[a-z]{2,4})?\.)?(?:anthropic|amazon|meta|mistral|cohere|ai21|deepseek|openai|qwen|writer)\./i;
const CLOUD_VERSION = /-v\d+:\d+(?::\d+k)?$/i;
const CLOUD_BARE_VERSION = /(\d)-v\d+$/i;
const SHORT_NUMBER = /^\d{1,2}$/;
const UPPER_WORDS: ReadonlySet<string> = new Set(['gpt', 'ai', 'xl', 'r1', 'v3']);

/** The display name of a model id: "claude-sonnet-4-5-20250929" gives
 *  "Claude Sonnet 4.5", "gpt-5.1-codex" gives "GPT-5.1 Codex", and the
 *  cloud names of a model read as its own name
 *  ("us.anthropic.claude-sonnet-4-20250514-v1:0" gives "Claude Sonnet 4"). */
export function modelLabel(id: string | null | undefined): string {
  const last = (id ?? '').slice((id ?? '').lastIndexOf('/') + 1);
  const bare = last.replace(CLOUD_PREFIX, '');
  const unversioned = bare.replace(CLOUD_VERSION, '');
  const name = (bare === last ? unversioned : unversioned.replace(CLOUD_BARE_VERSION, '$1')).replace(MODEL_SUFFIX, '');
  const parts: string[] = [];
  let previousShort = false;
  for (const part of name.split(/[-_]/)) {
    if (part === '') continue;
    const short = SHORT_NUMBER.test(part);
    if (short && previousShort) {
      parts[parts.length - 1] += `.${part}`;
      previousShort = false;
    } else {
      parts.push(part);
      previousShort = short;
    }
  }
  const words: string[] = [];
  for (const part of parts) {
    const last = words[words.length - 1];
    if (last === 'GPT' && /^\d/.test(part)) {
      words[words.length - 1] = `GPT-${part}`;
    } else if (UPPER_WORDS.has(part.toLowerCase())) {
      words.push(part.toUpperCase());
    } else if (/^o\d/.test(part) || /^\d/.test(part)) {
      words.push(part);
    } else {
      words.push(capitalise(part));
    }
  }
  return words.length === 0 ? 'Unknown model' : words.join(' ');
}

/** A model row of a table: the raw model name and, when the table has one,
 *  the tool it was used with. */
export interface ModelNamed {
  model: string | null;
  tool?: string;
}

/** The names one table shows for its rows, in the rows' order: `label`, the
 *  `modelLabel`, and `raw`, the raw model name when another row of the same
 *  tool has another raw name with the same label (so that
 *  "claude-sonnet-4-5-20250929" and "claude-sonnet-4-5@20250929" can be
 *  told apart), else null. */
export function modelLabels(rows: readonly ModelNamed[]): { label: string; raw: string | null }[] {
  const labels = rows.map((r) => modelLabel(r.model));
  const names = new Map<string, Set<string>>();
  rows.forEach((r, i) => {
    const key = `${r.tool ?? ''}\u0000${labels[i]}`;
    let raw = names.get(key);
    if (!raw) names.set(key, (raw = new Set()));
    raw.add(r.model ?? '');
  });
  return rows.map((r, i) => ({
    label: labels[i],
    raw: names.get(`${r.tool ?? ''}\u0000${labels[i]}`)!.size > 1 ? (r.model ?? '') : null,
  }));
}

/** The content-capture object of the application state. */
export interface ContentCapture {
  enabled: boolean;
  policy: 'optional' | 'required' | 'disabled' | string;
  reason?: string | null;
  can_change?: boolean;
  exemption?: { status: 'pending' | 'approved' | 'denied' | string; note?: string | null } | null;
}

/** The label of a content setting that the service sent as null. */
export const NO_WORKSPACE_SETTING = 'Off, your workspace has no content setting';

export interface CaptureLabel {
  /** Whether content is captured; null while the workspace's setting is unknown. */
  on: boolean | null;
  label: string;
}

/** The label of the workspace's content setting; `received` tells a setting
 *  that the service sent as null (no setting: capture off) from one not
 *  received yet. */
export function captureLabel(capture: ContentCapture | null | undefined, received = false): CaptureLabel {
  if (!capture) {
    return received
      ? { on: false, label: NO_WORKSPACE_SETTING }
      : { on: null, label: "Checking your workspace's setting" };
  }
  if (capture.policy === 'disabled') {
    return { on: false, label: 'Off, turned off by your workspace admin' };
  }
  if (capture.policy === 'required') {
    const status = capture.exemption?.status;
    if (status === 'approved') return { on: false, label: 'Off, exemption approved' };
    if (status === 'pending') return { on: true, label: 'On, exemption requested' };
    return { on: true, label: 'On, required by your workspace admin' };
  }
  const on = capture.enabled === true;
  const whose = capture.reason === 'workspace_default' ? ", your workspace's default" : ', your choice';
  return { on, label: (on ? 'On' : 'Off') + whose };
}

/** The display name of a tool account's plan: "Subscription", "API key", or
 *  the plan's words capitalised ("max" gives "Max", "team_plus" "Team Plus"). */
export function planLabel(plan: string): string {
  const lower = plan.toLowerCase();
  if (lower.includes('subscription')) return 'Subscription';
  if (lower.includes('api') || lower.includes('console')) return 'API key';
  return plan
    .split(/[_\s-]+/)
    .filter((word) => word !== '')
    .map(capitalise)
    .join(' ');
}

function capitalise(word: string): string {
  return word.charAt(0).toUpperCase() + word.slice(1);
}
