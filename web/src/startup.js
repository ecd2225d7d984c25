// Entry module of the start-up page. The native side writes start-up failures
// into #heading, #message and #details; this module only marks that it ran.
if (typeof document !== 'undefined') {
  document.documentElement.dataset.script = 'ready';
}
