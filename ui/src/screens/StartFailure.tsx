/** Shown when the first `get_state` call failed. */
export function StartFailureScreen() {
  return (
    <div class="welcome start-failure">
      <h1>Quorvel Ambrel didn't start properly</h1>
      <p class="muted">Quit it from the menu bar and open it again. If this keeps happening, reinstall the app.</p>
    </div>
  );
}
