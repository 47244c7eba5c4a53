// Qualifies the workflows shipped with Kiv through the routes the interface
// itself uses: the Library list, opening each included workflow, and the
// preview of every image it starts from, decoded by the page.
//
// qualifyBundledWorkflows({request, decodePreview}) resolves to
// {ok, errors, workflows: [{id, name, nodes, previews}]}; `ok` is true only
// when at least one workflow is included and every one of them passed.

function imageSources(graph) {
  const nodes = Array.isArray(graph?.nodes) ? graph.nodes : [];
  return nodes
    .filter((node) => node && node.type === 'image_source' && typeof node.params?.path === 'string' && node.params.path)
    .map((node) => node.params.path);
}

async function qualifyOne(summary, {request, decodePreview}) {
  const id = String(summary.id);
  const opened = await request(`/api/graphs/${encodeURIComponent(id)}`);
  const graph = opened?.graph;
  if (!graph || typeof graph !== 'object') throw new Error(`Included workflow ${id} did not open`);
  if (opened.included !== true) throw new Error(`Included workflow ${id} did not open as included`);
  const nodes = Array.isArray(graph.nodes) ? graph.nodes.length : 0;
  if (nodes === 0) throw new Error(`Included workflow ${id} has no nodes`);
  let previews = 0;
  for (const path of imageSources(graph)) {
    const specs = await request('/api/image/specs', {method: 'POST', body: {path}});
    if (typeof specs?.preview_url !== 'string' || !specs.preview_url) {
      throw new Error(`Included workflow ${id} has an image without a preview`);
    }
    await decodePreview(specs.preview_url);
    previews += 1;
  }
  return {id, name: String(summary.name ?? ''), nodes, previews};
}

export async function qualifyBundledWorkflows({request, decodePreview}) {
  const errors = [];
  const workflows = [];
  const listed = await request('/api/graphs');
  const included = (Array.isArray(listed?.graphs) ? listed.graphs : []).filter((row) => row && row.included === true);
  if (included.length === 0) errors.push('No included workflow is listed');
  for (const summary of included) {
    try {
      workflows.push(await qualifyOne(summary, {request, decodePreview}));
    } catch (error) {
      errors.push(String(error?.message ?? error));
    }
  }
  return {ok: errors.length === 0, errors, workflows};
}
