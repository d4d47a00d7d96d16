/** Shown until the first state document arrives. */
export function PlaceholderScreen() {
  return (
    <div class="placeholder" role="status" aria-busy="true" aria-label="Loading">
      <div class="skeleton" style={{ height: '22px', width: '60%' }} />
      <div class="skeleton" style={{ height: '16px', width: '40%' }} />
    </div>
  );
}
