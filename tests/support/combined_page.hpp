// combined_page.hpp — a small stand-in for the web interface that keeps
// the page contract combined persistence drives: the optional-report notice,
// the Library with its project menu, two Scribble nodes that draw from
// pointer events and save over the workflow, Settings with the privacy
// switch, and the Queue's manual error report of a failed run. It talks to
// the real service through the same routes the interface calls; only the
// drawing is its own (round strokes, 24 canvas pixels wide).
#pragma once

#include <string_view>

namespace tessary::test {

// Holds a whole HTML page as one raw string, whose script keeps the open workflow in a single
// `graph` variable that stays null until the Library opens one through `show`. Scribble nodes push
// finished strokes straight into that object's `params.state`, so Save and Run post the drawing
// without a separate collecting step. Pointer positions are scaled from the 200 by 300 CSS box to
// canvas pixels: on a canvas 400 wide, 50 from the left becomes 100. Each successful save copies
// the returned `saved_at` into `graph`, because the next overwrite sends it as
// `expected_saved_at`. The text must never contain the closing delimiter.
inline constexpr std::string_view COMBINED_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Kiv</title>
<style>
body { margin: 0; font: 14px sans-serif; background: #222; color: #eee; }
button { margin: 2px; }
.nodes { display: flex; gap: 12px; padding: 8px; }
.scribble-node canvas, .scribble-node img { width: 200px; height: 300px; display: block; }
.stack { position: relative; width: 200px; height: 300px; background: #fff; }
.stack img, .stack canvas { position: absolute; left: 0; top: 0; }
.modal, .drawer, .project-context-menu { position: fixed; top: 40px; right: 20px; background: #444; padding: 12px; }
</style></head>
<body><main class="tessary-shell">
<header class="app-header">
  <button type="button" id="library-button">Library + Projects</button>
  <span class="graph-name-group"><button type="button" id="save-button">Save</button></span>
  <span class="header-actions"><button type="button" id="settings-button">Settings</button>
    <button type="button" class="run-button">Run</button></span>
</header>
<div id="root"></div>
<div id="queue"></div>
</main>
<script>
const PRIVACY = 'https://kiv.example/privacy';
const api = async (path, body, headers = {}) => {
  const init = {credentials: 'same-origin', cache: 'no-store', headers};
  if (body !== undefined) {
    init.method = 'POST'; init.body = JSON.stringify(body); init.headers['Content-Type'] = 'application/json';
  }
  const response = await fetch(path, init);
  return {status: response.status, value: await response.json().catch(() => null)};
};
const element = (tag, attributes = {}, ...children) => {
  const made = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === 'class') made.className = value; else if (key === 'text') made.textContent = value;
    else made.setAttribute(key, value);
  }
  for (const child of children) made.append(child);
  return made;
};
let graph = null;

// The account the header shows, read once the page opens.
api('/api/kiv-account/summary');

// The notice of a profile that has not chosen yet.
(async () => {
  const preference = (await api('/api/diagnostics/preference')).value;
  if (!preference || !preference.notice_required) return;
  const choice = element('input', {type: 'checkbox'});
  const action = element('button', {type: 'button', text: 'Continue'});
  const modal = element('div', {class: 'modal automatic-diagnostics-notice-modal'},
    element('label', {class: 'automatic-report-choice'}, choice, 'Send error reports'),
    element('a', {href: PRIVACY, text: 'Privacy'}),
    element('div', {class: 'automatic-diagnostics-notice-actions'}, action));
  action.addEventListener('click', async () => {
    const saved = await api('/api/diagnostics/decision',
                            {privacy_revision: preference.privacy_revision, enabled: choice.checked});
    if (saved.status === 200) modal.remove();
  });
  document.body.append(modal);
})();

// The Library and its project menu.
document.getElementById('library-button').addEventListener('click', async () => {
  const listed = (await api('/api/graphs')).value;
  const scroll = element('div', {class: 'modal workflow-library-scroll'});
  for (const summary of (listed && listed.graphs) || []) {
    const item = element('div', {class: 'workflow-library-item'},
                         element('span', {class: 'workflow-library-open', text: summary.name}));
    item.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      const open = element('button', {type: 'button', text: 'Open Workflow'});
      const menu = element('div', {class: 'project-context-menu'}, open);
      open.addEventListener('click', async () => {
        menu.remove(); scroll.remove();
        const loaded = (await api('/api/graphs/' + encodeURIComponent(summary.id))).value;
        if (loaded && loaded.graph) show(loaded.graph);
      });
      document.body.append(menu);
    });
    scroll.append(item);
  }
  document.body.append(scroll);
});

// One Scribble node: the upstream image under a paint canvas that keeps the
// drawing's strokes and draws from pointer input.
const drawStrokes = (canvas, state) => {
  const context = canvas.getContext('2d');
  context.clearRect(0, 0, canvas.width, canvas.height);
  for (const stroke of state.layers[0].paint.strokes) {
    context.globalCompositeOperation = stroke.mode === 'erase' ? 'destination-out' : 'source-over';
    context.strokeStyle = 'rgba(20, 20, 20, 1)'; context.lineWidth = 24;
    context.lineCap = 'round'; context.lineJoin = 'round';
    context.beginPath();
    stroke.points.forEach(([x, y], index) => index ? context.lineTo(x, y) : context.moveTo(x, y));
    context.stroke();
  }
  context.globalCompositeOperation = 'source-over';
};
const scribble = (node, upstream) => {
  const state = node.params.state;
  const box = element('div', {class: 'scribble-node', 'data-history-revision': '0'});
  const stack = element('div', {class: 'stack'});
  if (upstream) {
    const image = element('img', {alt: ''});
    api('/api/image/specs', {result: upstream}).then((answer) => {
      if (answer.value && answer.value.preview_url) image.src = answer.value.preview_url;
    });
    stack.append(image);
  }
  const canvas = element('canvas', {class: 'cp-paint-surface', width: state.canvas.width, height: state.canvas.height});
  stack.append(canvas);
  drawStrokes(canvas, state);
  let tool = 'Brush';
  let stroke = null;
  const at = (event) => {
    const bounds = canvas.getBoundingClientRect();
    return [(event.clientX - bounds.left) * canvas.width / bounds.width,
            (event.clientY - bounds.top) * canvas.height / bounds.height];
  };
  canvas.addEventListener('pointerdown', (event) => {
    stroke = {mode: tool === 'Eraser' ? 'erase' : 'paint', hardness: tool === 'Brush' ? 0.5 : 1, size: 24,
              color: [20, 20, 20, 255], points: [at(event)]};
  });
  canvas.addEventListener('pointermove', (event) => { if (stroke) stroke.points.push(at(event)); });
  canvas.addEventListener('pointerup', (event) => {
    if (!stroke) return;
    stroke.points.push(at(event));
    state.layers[0].paint.strokes.push(stroke);
    stroke = null;
    drawStrokes(canvas, state);
    box.dataset.historyRevision = String(Number(box.dataset.historyRevision) + 1);
  });
  const tools = element('div');
  for (const label of ['Brush', 'Paint', 'Eraser']) {
    const button = element('button', {type: 'button', text: label});
    button.addEventListener('click', () => { tool = label; });
    tools.append(button);
  }
  box.append(tools, stack);
  return box;
};
const show = (loaded) => {
  graph = loaded;
  const root = document.getElementById('root');
  root.replaceChildren();
  const nodes = element('div', {class: 'nodes'});
  for (const node of graph.nodes) {
    const holder = element('div', {'data-id': node.id});
    if (node.type === 'plugin.scribble.scribble') {
      const edge = graph.edges.find((e) => e.target === node.id);
      const source = edge && graph.nodes.find((n) => n.id === edge.source);
      const upstream = source && source.generations && source.generations[source.generation_index || 0];
      holder.append(scribble(node, upstream ? upstream.result : null));
    }
    nodes.append(holder);
  }
  root.append(nodes);
};

// Saving over the open workflow, after the overwrite question.
document.getElementById('save-button').addEventListener('click', () => {
  if (!graph || document.getElementById('overwrite-button')) return;
  const overwrite = element('button', {type: 'button', id: 'overwrite-button', text: 'Overwrite?'});
  overwrite.addEventListener('click', async () => {
    overwrite.remove();
    const saved = await api('/api/graphs', Object.assign({}, graph,
      {overwrite_id: graph.id, _history: {expected_saved_at: graph.saved_at || null}}));
    if (saved.status === 200 && saved.value) graph = Object.assign(graph, {saved_at: saved.value.saved_at});
  });
  document.querySelector('.graph-name-group').append(overwrite);
});

// Settings with the privacy switch.
document.getElementById('settings-button').addEventListener('click', async () => {
  const preference = (await api('/api/diagnostics/preference')).value;
  const choice = element('input', {type: 'checkbox'});
  choice.checked = !!(preference && preference.enabled);
  const save = element('button', {type: 'button', class: 'settings-save-button', text: 'Save'});
  save.disabled = true;
  const close = element('button', {type: 'button', class: 'icon-button', 'aria-label': 'Close'});
  const drawer = element('div', {class: 'drawer'},
    element('div', {class: 'drawer-head'}, save, element('span', {class: 'settings-drawer-head-actions'}, close)),
    element('label', {class: 'automatic-diagnostics-privacy'}, choice, 'Automatic error reports'));
  choice.addEventListener('change', () => { save.disabled = false; save.classList.add('is-dirty'); });
  save.addEventListener('click', async () => {
    // Turning reports on again is an explicit choice under the notice.
    const saved = await api('/api/diagnostics/decision',
                            {privacy_revision: preference.privacy_revision, enabled: choice.checked});
    if (saved.status === 200) drawer.remove();
  });
  close.addEventListener('click', () => drawer.remove());
  document.body.append(drawer);
});

// A run, and the Queue's manual report when it fails.
document.querySelector('.run-button').addEventListener('click', async () => {
  const started = await api('/api/run', {graph});
  const queue = document.getElementById('queue');
  const offer = (occurrence) => {
    const send = element('button', {type: 'button', text: 'Send Error Report'});
    const area = element('div', {class: 'queue-manual-report'}, send);
    send.addEventListener('click', () => {
      const confirm = element('button', {type: 'button', text: 'Confirm'});
      const box = element('div', {class: 'queue-manual-report-confirm'},
        'This sends only this error and the details shown. ', element('a', {href: PRIVACY, text: 'Privacy'}), confirm);
      confirm.addEventListener('click', async () => {
        const sent = await api('/api/diagnostics/report/manual', {
          occurrence_id: occurrence || crypto.randomUUID(), occurred_at: new Date().toISOString(), phase: 'execution',
          category: 'unexpected', code: 'unexpected_error', message: 'Synthetic local fixture failure'},
          {'X-Kiv-Diagnostics-Notice-Revision': '2026-10-17-alert-context-v2'});
        if (sent.status === 200) { box.remove(); send.textContent = 'Report queued'; send.disabled = true; }
      });
      area.append(box);
    });
    queue.replaceChildren(area);
  };
  const job = started.value && started.value.job_id;
  if (!job) return;
  const events = new EventSource('/api/jobs/' + encodeURIComponent(job) + '/events');
  events.addEventListener('failed', (event) => {
    events.close();
    let occurrence = null;
    try {
      const parsed = JSON.parse(event.data);
      occurrence = parsed.occurrence_id || (parsed.data && parsed.data.occurrence_id) || null;
    } catch (error) {}
    offer(occurrence);
  });
});
</script></body></html>
)HTML";

}  // namespace tessary::test
