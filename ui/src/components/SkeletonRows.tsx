// A busy table body: placeholder bars in place of rows, a wide one in the
// first column and short right-aligned ones in the others.

export interface SkeletonRowsProps {
  rows?: number;
  columns: number;
}

export function SkeletonRows({ rows = 6, columns }: SkeletonRowsProps) {
  const cells = Array.from({ length: Math.max(columns, 1) }, (_, column) => column);
  return (
    <tbody class="skeleton-rows" aria-busy="true">
      {Array.from({ length: Math.max(rows, 0) }, (_, row) => (
        <tr key={row}>
          {cells.map((column) => (
            <td key={column} class={column === 0 ? 'first' : 'rest'}>
              <span class="skeleton" />
            </td>
          ))}
        </tr>
      ))}
    </tbody>
  );
}
