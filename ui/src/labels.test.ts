import { describe, expect, it } from 'vitest';
import {
  captureLabel,
  compareTools,
  DETECT_ONLY_TOOLS,
  modelLabel,
  modelLabels,
  PINNED_TOOLS,
  planLabel,
  TOOL_KEYS,
  TOOL_LABELS,
  TOOL_NOTES,
  toolColor,
  toolInitials,
  toolLabel,
  toolNote,
  type ContentCapture,
} from './labels';

describe('tool tables', () => {
  it('lists the thirteen tools in tool order', () => {
    expect(TOOL_KEYS).toEqual([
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
    ]);
    expect(Object.keys(TOOL_LABELS)).toEqual(TOOL_KEYS);
    expect(PINNED_TOOLS).toEqual(['claude_code', 'codex', 'cursor']);
    expect(DETECT_ONLY_TOOLS).toEqual(['cursor', 'windsurf', 'kiro']);
  });

  it.each([
    ['claude_code', 'Claude Code', 'C'],
    ['codex', 'Codex', 'X'],
    ['cursor', 'Cursor', 'Cu'],
    ['copilot', 'GitHub Copilot', 'Co'],
    ['gemini_cli', 'Gemini CLI', 'G'],
    ['qwen_code', 'Qwen Code', 'Q'],
    ['opencode', 'OpenCode', 'O'],
    ['cline', 'Cline', 'Cl'],
    ['roo_code', 'Roo Code', 'R'],
    ['kilo_code', 'Kilo Code', 'K'],
    ['amp', 'Amp', 'A'],
    ['windsurf', 'Windsurf', 'W'],
    ['kiro', 'Kiro', 'Ki'],
  ])('%s is labelled %s with the initials %s', (key, label, initials) => {
    expect(toolLabel(key)).toBe(label);
    expect(toolInitials(key)).toBe(initials);
  });

  it.each([
    ['foo_tool', 'FOO Tool'],
    ['my-code', 'MY Code'],
    ['ai_code_helper', 'AI Code Helper'],
    ['assistant', 'Assistant'],
    ['x__y', 'X Y'],
    ['', ''],
  ])('an unknown key %j is spelled out as %j', (key, label) => {
    expect(toolLabel(key)).toBe(label);
  });

  it.each([
    ['foo_tool', 'F'],
    ['zed', 'Z'],
    ['', '?'],
    // Keys that name properties of every object are still unknown tools.
    ['constructor', 'C'],
  ])('an unknown key %j shows the initial %j', (key, initials) => {
    expect(toolInitials(key)).toBe(initials);
  });

  it('has notes for the tools with limited local data, and only those', () => {
    expect(TOOL_NOTES).toEqual({
      cursor: "Cursor doesn't keep token counts on this computer, so Ambrel only detects it.",
      windsurf: "Windsurf doesn't keep readable usage on this computer, so Ambrel only detects it.",
      kiro: "Kiro doesn't keep reliable token counts on this computer, so Ambrel only detects it.",
      copilot:
        'Copilot CLI tokens are counted. Copilot Chat in VS Code keeps no reliable token counts, so its sessions show without tokens.',
    });
    expect(toolNote('codex')).toBeNull();
    expect(toolNote('toString')).toBeNull();
    expect(toolNote('kiro')).toBe(TOOL_NOTES.kiro);
  });
});

describe('compareTools', () => {
  it('puts the pinned tools first, in their order, then the rest by key', () => {
    const keys = ['zed', 'amp', 'cursor', 'kiro', 'codex', 'cline', 'claude_code'];
    expect([...keys].sort(compareTools)).toEqual(['claude_code', 'codex', 'cursor', 'amp', 'cline', 'kiro', 'zed']);
  });

  it('is zero only for equal keys', () => {
    expect(compareTools('codex', 'codex')).toBe(0);
    expect(compareTools('amp', 'cline')).toBeLessThan(0);
    expect(compareTools('cline', 'amp')).toBeGreaterThan(0);
  });
});

describe('toolColor', () => {
  it.each([
    ['claude_code', 'var(--tool-claude-code)'],
    ['codex', 'var(--tool-codex)'],
    ['cursor', 'var(--tool-cursor)'],
    ['copilot', 'var(--tool-copilot)'],
    ['gemini_cli', 'var(--tool-gemini-cli)'],
    ['cline', 'var(--tool-cline)'],
    ['windsurf', 'var(--tool-windsurf)'],
    ['kiro', 'var(--tool-kiro)'],
    ['qwen_code', 'var(--tool-x2)'],
    ['opencode', 'var(--tool-x4)'],
    ['roo_code', 'var(--tool-x3)'],
    ['kilo_code', 'var(--tool-x4)'],
    ['amp', 'var(--tool-x1)'],
    ['', 'var(--tool-x1)'],
  ])('%s has the colour %s', (key, colour) => {
    expect(toolColor(key)).toBe(colour);
  });

  it('keeps the hash within 32 bits for long keys', () => {
    // h = (h * 31 + c) mod 2^32, computed with exact integers.
    const key = 'a-very-long-tool-key-that-overflows-any-float-hash-'.repeat(4);
    let h = 0n;
    for (const c of key) h = (h * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n;
    expect(toolColor(key)).toBe(`var(--tool-x${Number(h % 4n) + 1})`);
  });
});

describe('modelLabel', () => {
  it.each([
    ['claude-sonnet-4-5-20250929', 'Claude Sonnet 4.5'],
    ['gpt-5.1-codex', 'GPT-5.1 Codex'],
    ['gpt-5-mini', 'GPT-5 Mini'],
    ['models/gemini-2.5-pro-preview', 'Gemini 2.5 Pro'],
    ['', 'Unknown model'],
    ['claude-3-5-sonnet-20241022', 'Claude 3.5 Sonnet'],
    ['claude-opus-4-1', 'Claude Opus 4.1'],
    ['claude-haiku-4-5@20251001', 'Claude Haiku 4.5'],
    ['gpt-4o-2024-08-06', 'GPT-4o'],
    ['gpt-4.1-mini', 'GPT-4.1 Mini'],
    ['o3', 'o3'],
    ['o4-mini', 'o4 Mini'],
    ['openai/gpt-oss-120b', 'GPT Oss 120b'],
    ['deepseek-r1', 'Deepseek R1'],
    ['deepseek_v3', 'Deepseek V3'],
    ['grok-code-fast-1', 'Grok Code Fast 1'],
    ['stable-diffusion-xl', 'Stable Diffusion XL'],
    ['qwen3-coder-plus', 'Qwen3 Coder Plus'],
    ['gemini-2.0-flash-latest', 'Gemini 2.0 Flash'],
    ['gemini-exp-LATEST', 'Gemini Exp'],
    ['model-1-2-3', 'Model 1.2 3'],
    ['a/b/claude-sonnet-4', 'Claude Sonnet 4'],
    ['claude--sonnet__4', 'Claude Sonnet 4'],
    ['models/', 'Unknown model'],
    ['-latest', 'Unknown model'],
  ])('%j is shown as %j', (id, label) => {
    expect(modelLabel(id)).toBe(label);
  });

  it('drops only one suffix', () => {
    expect(modelLabel('foo-preview-latest')).toBe('Foo Preview');
  });

  // Claude models as Claude Code logs them on Amazon Bedrock and Google Vertex AI.
  it.each([
    ['converse/jp.anthropic.claude-haiku-4-5-20251001-v1:0', 'Claude Haiku 4.5'],
    ['us.anthropic.claude-sonnet-4-20250514-v1:0', 'Claude Sonnet 4'],
    ['claude-sonnet-4-5@20250929', 'Claude Sonnet 4.5'],
    ['eu.anthropic.claude-sonnet-4-5-20250929-v1:0', 'Claude Sonnet 4.5'],
    ['apac.anthropic.claude-3-7-sonnet-20250219-v1:0', 'Claude 3.7 Sonnet'],
    ['global.anthropic.claude-opus-4-1-20250805-v1:0', 'Claude Opus 4.1'],
    ['us-gov.anthropic.claude-3-5-sonnet-20240620-v1:0', 'Claude 3.5 Sonnet'],
    ['anthropic.claude-3-haiku-20240307-v1:0', 'Claude 3 Haiku'],
    ['anthropic.claude-3-sonnet-20240229-v1:0:200k', 'Claude 3 Sonnet'],
    ['US.ANTHROPIC.claude-sonnet-4-20250514-v1:0', 'Claude Sonnet 4'],
    // After the provider, a version without its ":0" after a number.
    ['global.anthropic.claude-opus-4-6-v1', 'Claude Opus 4.6'],
    ['bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0', 'Claude Sonnet 4'],
    ['publishers/anthropic/models/claude-opus-4-1@20250805', 'Claude Opus 4.1'],
    // Not a cloud name: a "-v" part stays, and so does a dot elsewhere.
    ['deepseek-v3', 'Deepseek V3'],
    ['claude-opus-4-6-v1', 'Claude Opus 4.6 V1'],
    ['anthropic.claude-instant-v1', 'Claude Instant V1'],
    ['gpt-4.1', 'GPT-4.1'],
  ])('the cloud name %j is shown as %j', (id, label) => {
    expect(modelLabel(id)).toBe(label);
  });

  it('tells apart the rows of one tool that read alike by their raw names', () => {
    const rows = [
      { model: 'claude-sonnet-4-5-20250929', tool: 'claude_code' },
      { model: 'gpt-5-codex', tool: 'codex' },
      { model: 'claude-sonnet-4-5@20250929', tool: 'claude_code' },
      // The same label with another tool: its tool tells it apart.
      { model: 'claude-sonnet-4-5-20250929', tool: 'cline' },
      { model: 'us.anthropic.claude-sonnet-4-5-20250929-v1:0', tool: 'claude_code' },
      { model: 'gpt-5-codex', tool: 'copilot' },
    ];
    expect(modelLabels(rows)).toEqual([
      { label: 'Claude Sonnet 4.5', raw: 'claude-sonnet-4-5-20250929' },
      { label: 'GPT-5 Codex', raw: null },
      { label: 'Claude Sonnet 4.5', raw: 'claude-sonnet-4-5@20250929' },
      { label: 'Claude Sonnet 4.5', raw: null },
      { label: 'Claude Sonnet 4.5', raw: 'us.anthropic.claude-sonnet-4-5-20250929-v1:0' },
      { label: 'GPT-5 Codex', raw: null },
    ]);
    // Without tools, every row of the table counts.
    expect(modelLabels([{ model: 'o3' }, { model: 'o3-2025-04-16' }, { model: null }, { model: '' }])).toEqual([
      { label: 'o3', raw: 'o3' },
      { label: 'o3', raw: 'o3-2025-04-16' },
      { label: 'Unknown model', raw: null },
      { label: 'Unknown model', raw: null },
    ]);
    expect(modelLabels([])).toEqual([]);
  });

  it('names a missing id as unknown', () => {
    expect(modelLabel(null)).toBe('Unknown model');
    expect(modelLabel(undefined)).toBe('Unknown model');
  });
});

describe('captureLabel', () => {
  const capture = (fields: Partial<ContentCapture>): ContentCapture => ({
    enabled: false,
    policy: 'optional',
    reason: 'user_choice',
    can_change: true,
    ...fields,
  });

  it.each<[string, ContentCapture | null, boolean | null, string]>([
    ['no setting yet', null, null, "Checking your workspace's setting"],
    ['disabled', capture({ policy: 'disabled', enabled: true }), false, 'Off, turned off by your workspace admin'],
    [
      'required and exempted',
      capture({ policy: 'required', enabled: false, exemption: { status: 'approved' } }),
      false,
      'Off, exemption approved',
    ],
    [
      'required with a pending exemption',
      capture({ policy: 'required', enabled: true, exemption: { status: 'pending', note: null } }),
      true,
      'On, exemption requested',
    ],
    [
      'required with a denied exemption',
      capture({ policy: 'required', enabled: true, exemption: { status: 'denied' } }),
      true,
      'On, required by your workspace admin',
    ],
    ['required', capture({ policy: 'required', enabled: true }), true, 'On, required by your workspace admin'],
    [
      'the workspace default, on',
      capture({ enabled: true, reason: 'workspace_default' }),
      true,
      "On, your workspace's default",
    ],
    [
      'the workspace default, off',
      capture({ enabled: false, reason: 'workspace_default' }),
      false,
      "Off, your workspace's default",
    ],
    ['the user turned it on', capture({ enabled: true }), true, 'On, your choice'],
    ['the user turned it off', capture({ enabled: false, reason: null }), false, 'Off, your choice'],
  ])('%s', (_, value, on, label) => {
    expect(captureLabel(value)).toEqual({ on, label });
  });

  it('treats a missing object like no setting', () => {
    expect(captureLabel(undefined)).toEqual({ on: null, label: "Checking your workspace's setting" });
  });

  it('reads a setting the service sent as null as known and off, not as one still awaited', () => {
    expect(captureLabel(null, true)).toEqual({ on: false, label: 'Off, your workspace has no content setting' });
    expect(captureLabel(null, false).on).toBeNull();
  });
});

describe('planLabel', () => {
  it.each([
    ['max', 'Max'],
    ['claude_max_20x', 'Claude Max 20x'],
    ['team plus', 'Team Plus'],
    ['pro-annual', 'Pro Annual'],
    ['stripe_subscription', 'Subscription'],
    ['SUBSCRIPTION', 'Subscription'],
    ['api', 'API key'],
    ['Console', 'API key'],
    ['usage_API_billing', 'API key'],
    ['  pro  ', 'Pro'],
    ['', ''],
  ])('%j is shown as %j', (plan, label) => {
    expect(planLabel(plan)).toBe(label);
  });
});
