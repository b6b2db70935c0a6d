import './style.css';
import { currentWindow, invoke } from './bridge';

// Minimal start page: mounts into #app and shows the build text that the core reports.
const view = new URLSearchParams(window.location.search).get('view');
const heading = view === 'detached' ? 'Positions & Orders' : view === 'locator' ? 'Short Locates' : 'varnel2';

function element<K extends keyof HTMLElementTagNameMap>(tag: K, text?: string, id?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (id) e.id = id;
  return e;
}

const root = element('main');
root.className = 'root';
root.dataset.view = view ?? 'main';
const version = element('span', '', 'version');
const versionLine = element('p', 'Version ');
versionLine.appendChild(version);
const status = element('p', '', 'status');
status.className = 'status';
root.append(element('h1', heading), versionLine, status);
document.getElementById('app')?.appendChild(root);

invoke<string>('get_version')
  .then((text) => {
    version.textContent = text;
    if (!view) return currentWindow().setTitle(`varNel2 v${text}`);
    return null;
  })
  .catch((error: unknown) => {
    status.textContent = `Error: ${String(error)}`;
  });
