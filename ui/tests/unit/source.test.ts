// Broker, feed, configuration and user text reach the page only as text nodes and attributes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

test('no markup from text anywhere in the interface source', () => {
  const src = path.join(process.env.VARNEL_UI_ROOT ?? process.cwd(), 'src');
  const files = fs.readdirSync(src, { recursive: true }).map(String).filter((f) => /\.(ts|tsx)$/.test(f));
  assert.ok(files.length > 5);
  for (const f of files) {
    const text = fs.readFileSync(path.join(src, f), 'utf8');
    for (const bad of ['innerHTML', 'outerHTML', 'dangerouslySetInnerHTML', 'insertAdjacentHTML', 'document.write', 'eval(', 'new Function']) {
      assert.ok(!text.includes(bad), `${f} uses ${bad}`);
    }
  }
});
