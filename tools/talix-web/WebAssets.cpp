/*
 * Holds the page's style sheet and script as raw string literals. The two share names with the
 * markup and with the event stream: element ids such as strip and live, the class live that the
 * script puts on body and the sheet colours, and the event names. A change to one of these names
 * must be made on every side.
 */
#include "WebAssets.h"

namespace TalixWeb {

// Everything between the delimiters is part of the style sheet, so a C++ comment placed there
// would become CSS text. Below 50em the two columns collapse into one, with the strip under the
// main part.
const char* const kPageStyle = R"CSS(
:root { color-scheme: light dark; --line: #8884; --accent: #2a7; --warn: #c60; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; display: grid;
       grid-template-columns: minmax(0, 3fr) minmax(16em, 1fr);
       grid-template-areas: "head head" "sum sum" "main side"; }
header { grid-area: head; display: flex; align-items: baseline; gap: 1em;
         padding: .5em 1em; border-bottom: 1px solid var(--line); }
header h1 { font-size: 1.3em; margin: 0; }
#live { color: #888; }
body.live #live { color: var(--accent); }
#summary { grid-area: sum; padding: 0 1em; }
main { grid-area: main; padding: 0 1em 1em; overflow-x: auto; }
aside { grid-area: side; padding: 0 1em; border-left: 1px solid var(--line); }
h2 { font-size: 1.1em; margin: 1em 0 .4em; }
h3 { font-size: 1em; margin: .8em 0 .3em; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .2em .5em; border-bottom: 1px solid var(--line);
         vertical-align: top; }
td:nth-child(2) { font-family: monospace; white-space: nowrap; }
tr.local { background: #2a71; }
ul.props { list-style: none; margin: 0; padding: 0; }
ul.props span { color: #888; }
#strip { list-style: none; margin: 0; padding: 0; font-size: .9em; }
#strip li { padding: .15em 0; border-bottom: 1px solid var(--line); overflow-wrap: anywhere; }
#strip time { color: #888; font-family: monospace; }
#strip .arrived b { color: var(--accent); }
#strip .left b, .sev-WARNING b, .sev-ERROR b, .sev-CRITICAL b { color: var(--warn); }
.problem { color: var(--warn); }
@media (max-width: 50em) { body { grid-template-columns: 1fr;
  grid-template-areas: "head" "sum" "main" "side"; } aside { border: 0; } }
)CSS";

// Without EventSource the script returns at once and the page stays as served. A view event
// replaces three fragments, a strip event adds at the top and trims the list to 100 elements, and
// strip-reset replaces the whole list. The html goes in through innerHTML, so values must be
// escaped before they are sent. After a dropped connection the browser retries by itself, and
// onopen then restores the live mark.
const char* const kPageScript = R"JS(
(function () {
  'use strict';
  if (!window.EventSource) return;
  var strip = document.getElementById('strip');
  var live = document.getElementById('live');
  function set(id, html) {
    var element = document.getElementById(id);
    if (element) element.innerHTML = html;
  }
  var events = new EventSource('/events');
  events.addEventListener('view', function (e) {
    var view = JSON.parse(e.data);
    set('summary', view.summary);
    set('hosts-body', view.hosts);
    set('offers', view.offers);
  });
  events.addEventListener('strip', function (e) {
    strip.insertAdjacentHTML('afterbegin', JSON.parse(e.data).html);
    while (strip.children.length > 100) strip.removeChild(strip.lastChild);
  });
  events.addEventListener('strip-reset', function (e) {
    strip.innerHTML = JSON.parse(e.data).html;
  });
  events.onopen = function () {
    live.textContent = 'live';
    document.body.classList.add('live');
  };
  events.onerror = function () {
    live.textContent = 'reconnecting';
    document.body.classList.remove('live');
  };
})();
)JS";

}  // namespace TalixWeb
