// Test helper: runs the rest of a test file in the named time zone. Node
// applies a change of process.env.TZ at once to Date and to Intl formatters
// made afterwards; each test file runs in a process of its own.

declare const process: { env: Record<string, string | undefined> };

/** Switches the process to `zone` and gives the zone that Intl now reports,
 *  so that a test can assert that the switch took effect. */
export function withTimeZone(zone: string): string {
  process.env.TZ = zone;
  return new Intl.DateTimeFormat().resolvedOptions().timeZone;
}
