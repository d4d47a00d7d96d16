// What the Models and Projects tables share.
//
//   OPTIONAL_COLUMNS_QUERY  windows at least this wide show the optional columns
//   countText(n, noun)      "1 model", "3 models"

export const OPTIONAL_COLUMNS_QUERY = '(min-width: 900px)';

export function countText(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? '' : 's'}`;
}
