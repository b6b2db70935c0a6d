import { firstConfig } from './early';
import './style.css';
import { render } from 'preact';
import { hasBridge } from './bridge';
import * as commands from './commands';
import { store } from './store';
import { MainView } from './views/MainView';
import { showBrokerType } from './views/Toolbar';
import { DetachedView, LocatorView } from './views/panels';

// The page's commands and store, for the program's own self-test and for diagnosing a window from
// its inspector; they carry no power beyond the bridge the page already has.
Object.defineProperty(window, '__VARNEL_UI__', {
  value: Object.freeze({ commands: Object.freeze({ ...commands }), store }),
  writable: false,
  configurable: false,
  enumerable: false,
});

function OutsideShell() {
  return (
    <div class="outside-shell">
      <h1>varnel2</h1>
      <p>This page is the varnel2 window's interface and works only inside the varnel2 application.</p>
    </div>
  );
}

const root = document.getElementById('app');
if (root) {
  const view = new URLSearchParams(window.location.search).get('view');
  if (!hasBridge()) {
    render(<OutsideShell />, root);
  } else if (view === 'detached') {
    render(<DetachedView />, root);
  } else if (view === 'locator') {
    render(<LocatorView />, root);
  } else {
    if (firstConfig) showBrokerType(firstConfig);
    render(<MainView />, root);
  }
}
