import { render } from 'preact';

function App() {
  return <p>Quorvel Ambrel</p>;
}

const root = document.getElementById('app');
if (root) render(<App />, root);
