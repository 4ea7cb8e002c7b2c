// Draws the page from /api/summary. Everything shown from reports is player
// input: it only ever enters the page as text nodes, never as markup.
"use strict";

const SVG = "http://www.w3.org/2000/svg";

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function svgElement(tag, attributes, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = String(text);
  return node;
}

// Drawn in its own units and scaled down to the room it gets.
function scalable(width, height) {
  return svgElement("svg", { viewBox: `0 0 ${width} ${height}`, width, role: "img" });
}

// About how wide a label is drawn: CJK characters take twice the room.
function textWidth(text) {
  let width = 0;
  for (const character of text) width += character.codePointAt(0) >= 0x2e80 ? 13 : 7;
  return width;
}

function shortened(text, length) {
  const value = String(text);
  return value.length > length ? value.slice(0, length - 1) + "…" : value;
}

function empty(container, text) {
  container.replaceChildren(element("p", "empty", text || "Nothing received yet."));
}

// Horizontal bars: one row per item, the label left, the count right.
function horizontalBars(container, items) {
  if (items.length === 0) return empty(container);
  const longest = Math.max(...items.map((item) => textWidth(shortened(item.label, 44))));
  const row = 22, labelWidth = Math.min(320, 24 + longest), barWidth = 360;
  const width = labelWidth + barWidth + 60;
  const largest = Math.max(...items.map((item) => item.value), 1);
  const svg = scalable(width, items.length * row + 4);
  items.forEach((item, i) => {
    const y = i * row + 2;
    const label = svgElement("text", { x: labelWidth - 8, y: y + 15, "text-anchor": "end" },
                             shortened(item.label, 44));
    label.appendChild(svgElement("title", {}, item.label));
    svg.appendChild(label);
    const length = Math.max(1, Math.round((item.value / largest) * barWidth));
    svg.appendChild(svgElement("rect", { x: labelWidth, y: y + 3, width: length, height: row - 6,
                                          class: item.className || "bar" }));
    svg.appendChild(svgElement("text", { x: labelWidth + length + 6, y: y + 15 }, item.value));
  });
  container.replaceChildren(svg);
}

const KINDS = [
  { code: "12040000", name: "started", label: "started" },
  { code: "12050000", name: "abandoned", label: "abandoned" },
  { code: "12060000", name: "finished", label: "finished" },
];

// Three bars per day.
function dayChart(container, rows) {
  if (rows.length === 0) return empty(container);
  const days = [...new Set(rows.map((row) => row.day))].sort();
  const count = (day, code) => {
    const found = rows.find((row) => row.day === day && row.code === code);
    return found ? found.count : 0;
  };
  // Four whole steps up the axis.
  const step = Math.max(1, Math.ceil(Math.max(...rows.map((row) => row.count)) / 4));
  const largest = 4 * step;
  const group = 3 * 18 + 24, height = 220, top = 20, bottom = 40, left = 40;
  const width = left + days.length * group + 20;
  const svg = scalable(width, height + top + bottom);
  for (let tick = 0; tick <= 4; tick++) {
    const value = tick * step;
    const y = top + height - (height * tick) / 4;
    svg.appendChild(svgElement("line", { x1: left, x2: width - 10, y1: y, y2: y, stroke: "#dde3ea" }));
    svg.appendChild(svgElement("text", { x: left - 6, y: y + 4, "text-anchor": "end" }, value));
  }
  days.forEach((day, i) => {
    const x = left + 12 + i * group;
    KINDS.forEach((kind, k) => {
      const value = count(day, kind.code);
      const barHeight = (value / largest) * height;
      const bar = svgElement("rect", { x: x + k * 18, y: top + height - barHeight, width: 16,
                                       height: Math.max(barHeight, value > 0 ? 1 : 0), class: kind.name });
      bar.appendChild(svgElement("title", {}, `${day} ${kind.label}: ${value}`));
      svg.appendChild(bar);
      if (value > 0) {
        svg.appendChild(svgElement("text", { x: x + k * 18 + 8, y: top + height - barHeight - 4,
                                             "text-anchor": "middle" }, value));
      }
    });
    svg.appendChild(svgElement("text", { x: x + 27, y: top + height + 18, "text-anchor": "middle" }, day));
  });
  const legend = element("p", "legend");
  for (const kind of KINDS) {
    legend.appendChild(element("span", kind.name));
    legend.appendChild(document.createTextNode(`${kind.label} (${kind.code})`));
  }
  container.replaceChildren(legend, svg);
}

function surveySections(container, surveys, freeTexts) {
  if (surveys.length === 0) return empty(container, "No answers received yet.");
  container.replaceChildren();
  for (const survey of surveys) {
    const heading = `Game ${survey.game_id ?? "?"}, questionnaire ${survey.survey_id ?? "?"}: ` +
                    `${survey.answers} answer${survey.answers === 1 ? "" : "s"}`;
    container.appendChild(element("h3", "", heading));
    const questions = survey.questions || [];
    for (let n = 1; n <= 4; n++) {
      const question = questions[n - 1];
      if (!question && questions.length > 0) continue;
      const items = [];
      for (let k = 1; k <= 4; k++) {
        const option = question ? question.options[k - 1] : undefined;
        if (question && option === undefined) continue;
        items.push({ label: option ?? `question ${n}, option ${k}`, value: survey[`${n}-${k}`] });
      }
      container.appendChild(element("p", "note", question ? question.title : `Question ${n}`));
      const chart = element("div", "chart");
      horizontalBars(chart, items);
      container.appendChild(chart);
    }
    const texts = freeTexts.filter((text) => text.game_id === survey.game_id &&
                                             text.survey_id === survey.survey_id);
    container.appendChild(element("p", "note", texts.length ? "Free texts, newest first:" : "No free texts."));
    const list = element("ul", "texts");
    for (const text of texts) list.appendChild(element("li", "", text.text));
    container.appendChild(list);
  }
}

// Two bars per game: the saves kept and the saves removed.
function savesChart(container, rows) {
  horizontalBars(container, rows.flatMap((row) => [
    { label: `Game ${row.game_id ?? "?"}: saves kept`, value: row.kept, className: "kept" },
    { label: `Game ${row.game_id ?? "?"}: saves removed`, value: row.removed, className: "removed" },
  ]));
}

function totals(container, row) {
  const figures = [
    ["machines", "distinct machines"], ["events", "events"], ["devices", "device reports"],
    ["requests", "requests"], ["rejects", "refused requests"],
  ];
  container.replaceChildren(...figures.map(([name, label]) => {
    const box = element("div", "total");
    box.appendChild(element("div", "value", row ? row[name] : 0));
    box.appendChild(element("div", "label", label));
    return box;
  }));
}

function perMachine(rows, label) {
  return rows.map((row) => ({ label: label(row.value), value: row.machines }));
}

// The sections the collector gives only their largest rows of, the rest a
// page at a time on demand: one reporter can make them as long as it likes.
const RANKED = {
  surveys: { id: "surveys", rows: "questionnaires", total: "answers",
             draw: (container, rows, summary) => surveySections(container, rows, summary.free_texts) },
  saves: { id: "saves", rows: "games", total: "finishes", draw: savesChart },
  resisted_files: { id: "resisted", rows: "files", total: "reports",
                    draw: (container, rows) => horizontalBars(container,
                      rows.map((row) => ({ label: row.file, value: row.count }))) },
  os_codes: { id: "os", rows: "codes", total: "machines",
              draw: (container, rows) => horizontalBars(container, perMachine(rows, (value) => value)) },
  cpus: { id: "cpus", rows: "processors", total: "machines",
          draw: (container, rows) => horizontalBars(container, perMachine(rows, (value) => value)) },
  memory: { id: "memory", rows: "sizes", total: "machines",
            draw: (container, rows) => horizontalBars(container, perMachine(
              [...rows].sort((a, b) => a.value - b.value), (value) => `${value} GiB`)) },
};
const MORE = 20;
const drawn = {};  // the rows of each ranked section drawn so far
const FILTERS = ["game", "version", "from", "to", "code"];
let filter = new URLSearchParams();  // what the figures drawn are of

function utcDay(daysAgo) {
  return new Date(Date.now() - daysAgo * 86400000).toISOString().slice(0, 10);
}

// The filter the address asks for. An address without either day asks for
// the last 30 days, today (UTC) included; an empty day sets no bound.
function askedFilter() {
  const asked = new URLSearchParams(location.hash.slice(1));
  const chosen = new URLSearchParams();
  for (const name of FILTERS) if (asked.has(name)) chosen.set(name, asked.get(name));
  if (!asked.has("from") && !asked.has("to")) {
    chosen.set("from", utcDay(29));
    chosen.set("to", utcDay(0));
  }
  return chosen;
}

// The address of the view drawn: its filter and how many rows of each
// section, `more` rows of one section when given.
function drawnAddress(more) {
  const params = new URLSearchParams();
  for (const name of Object.keys(RANKED)) {
    params.set(name, more && more.name === name ? more.count : drawn[name].length);
  }
  for (const [name, value] of filter) params.set(name, value);
  return `#${params}`;
}

function drawRanked(name, rows, rest, summary) {
  const section = RANKED[name];
  drawn[name] = rows;
  section.draw(document.getElementById(section.id), rows, summary);
  const more = document.getElementById(`${section.id}-more`);
  more.replaceChildren();
  if (!rest || rest.rows === 0) return;
  const link = element("a", "", `Show ${Math.min(MORE, rest.rows)} more`);
  link.href = drawnAddress({ name, count: rows.length + MORE });
  more.append(link, document.createTextNode(
    ` ${rest.rows} more ${section.rows} (${rest.total} ${section.total}) not shown.`));
}

async function readJson(url) {
  const response = await fetch(url, { cache: "no-store" });
  // A session that has ended: the page is the login form again.
  if (response.status === 401) location.reload();
  if (!response.ok) throw new Error(`the collector answered ${response.status}`);
  return response.json();
}

// Who is logged in, with a button to log out; nothing without accounts.
async function showAccount() {
  const caller = await readJson("api/session");
  if (!caller.csrf) return;
  const logOut = element("button", "", "Log out");
  logOut.type = "button";
  logOut.addEventListener("click", async () => {
    await fetch("logout", { method: "POST", headers: { "X-CSRF-Token": caller.csrf }, cache: "no-store" });
    location.reload();
  });
  document.getElementById("account").append(`Logged in as ${caller.account}`, logOut);
}

async function showMore(name, count, summary) {
  const page = await readJson(
    `api/summary?section=${name}&offset=${drawn[name].length}&limit=${count}&${filter}`);
  drawRanked(name, drawn[name].concat(page[name]), page.rest[0], summary);
}

// The address says how many rows of each section to draw, so that a "Show
// more" link, a reload or a shared link all draw as many.
async function showAsked(summary) {
  const counts = new URLSearchParams(location.hash.slice(1));
  for (const name of Object.keys(RANKED)) {
    const wanted = Number.parseInt(counts.get(name), 10);
    if (wanted > drawn[name].length) await showMore(name, wanted - drawn[name].length, summary);
  }
}

function fillChoices(select, values, chosen) {
  const all = new Set(values);
  if (chosen) all.add(chosen);
  select.replaceChildren(element("option", "", "all"));
  select.firstChild.value = "";
  for (const value of [...all].sort()) {
    const option = element("option", "", value);
    option.value = value;
    select.appendChild(option);
  }
  select.value = chosen;
}

let games = [];  // the games and versions there are events of, whatever the filter

// The versions of the game chosen, or of every game.
function showVersions(chosen) {
  const game = document.getElementById("game").value;
  fillChoices(document.getElementById("version"), games
    .filter((row) => !game || row.game_id === game)
    .map((row) => row.version).filter((version) => version !== ""), chosen);
}

async function showChoices() {
  games = (await readJson("api/summary?section=games&limit=1000")).games;
  fillChoices(document.getElementById("game"), games.map((row) => row.game_id),
              filter.get("game") || "");
  showVersions(filter.get("version") || "");
}

// The form shows the filter drawn; sending it asks the address for another.
function showFilter() {
  for (const name of FILTERS) {
    if (name !== "game" && name !== "version") document.getElementById(name).value = filter.get(name) || "";
  }
  document.getElementById("csv").href = `api/events.csv?${filter}`;
  document.getElementById("json").href = `api/summary?${filter}`;
}

function askForm(event) {
  event.preventDefault();
  const chosen = new URLSearchParams();
  for (const name of FILTERS) {
    const value = document.getElementById(name).value.trim();
    // Both days always, so that emptied days stay unbounded.
    if (value || name === "from" || name === "to") chosen.set(name, value);
  }
  location.hash = `#${chosen}`;
}

async function drawFigures() {
  filter = askedFilter();
  showFilter();
  const summary = await readJson(`api/summary?${filter}`);
  totals(document.getElementById("totals"), summary.totals[0]);
  dayChart(document.getElementById("days"), summary.days);
  // Each section's link tells how many rows the others have.
  for (const name of Object.keys(RANKED)) drawn[name] = summary[name];
  for (const name of Object.keys(RANKED)) {
    drawRanked(name, summary[name], summary.rest.find((rest) => rest.section === name), summary);
  }
  await showAsked(summary);
  history.replaceState(null, "", drawnAddress());
  return summary;
}

async function draw() {
  const status = document.getElementById("status");
  try {
    await showAccount();
    let summary = await drawFigures();
    await showChoices();
    status.textContent = `Drawn at ${new Date().toISOString()}.`;
    document.body.dataset.drawn = "yes";
    document.getElementById("filters").addEventListener("submit", askForm);
    document.getElementById("game").addEventListener("change", () => showVersions(""));
    // One change of the address after the other, so that rows are not fetched twice.
    let asked = Promise.resolve();
    window.addEventListener("hashchange", () => {
      asked = asked.then(async () => {
        if (askedFilter().toString() !== filter.toString()) {
          summary = await drawFigures();
          await showChoices();
        } else {
          await showAsked(summary);
          history.replaceState(null, "", drawnAddress());
        }
      }).catch((error) => { status.textContent = `More could not be read: ${error.message}`; });
    });
  } catch (error) {
    status.textContent = `The figures could not be read: ${error.message}`;
  }
}

draw();
