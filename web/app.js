// Placeholder page: proves the bridge end to end by calling one command and
// listening to one event. The real pages replace it.
(async function () {
  const status = document.getElementById('status');
  const eventLine = document.getElementById('event');
  try {
    await window.__TVL__.listen('mcp://restore-progress', function () {
      eventLine.textContent = 'mcp://restore-progress';
    });
    const version = await window.__TVL__.invoke('plugin:app|version');
    status.textContent = 'Tolvane ' + version;
  } catch (err) {
    status.textContent = typeof err === 'string' ? err : JSON.stringify(err);
  }
})();
