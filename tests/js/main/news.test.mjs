import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeDocument, parseHtml } from '../fake-dom.mjs';
import { createNewsModal, formatNewsDate, newsPreview } from '../../../web/src/main/news.js';

const OVERLAY = `<html><body>
<button id="openNews">Все новости</button>
<section id="newsModal" class="modal hidden">
  <button id="closeNews"></button>
  <div id="newsArchive"></div>
  <button id="previousNewsPage"></button><span id="newsPage"></span><button id="nextNewsPage"></button>
  <div class="article-scroll"><time id="articleDate"></time><h3 id="articleTitle"></h3><p id="articleText"></p></div>
  <span id="articleNumber"></span><button id="nextArticle"></button>
</section>
</body></html>`;

const items = (count, prefix = 'n') =>
  Array.from({ length: count }, (_, i) => ({
    id: `${prefix}${i + 1}`,
    title: `Новость ${i + 1}`,
    summary: `Текст ${i + 1}`,
    publishedAt: `2026-03-${String((i % 28) + 1).padStart(2, '0')}T12:00:00Z`,
  }));

function overlay() {
  const document = parseHtml(OVERLAY);
  const $ = (selector) => document.querySelector(selector);
  const news = createNewsModal({ $, document });
  const text = (id) => document.getElementById(id).textContent;
  const view = () => ({
    title: text('articleTitle'),
    body: text('articleText'),
    number: text('articleNumber'),
    page: text('newsPage'),
    archive: $('#newsArchive').children.map((b) => b.children[0].textContent),
    selected: $('#newsArchive')
      .children.filter((b) => b.classList.contains('selected'))
      .map((b) => b.children[0].textContent),
    disabled: ['previousNewsPage', 'nextNewsPage', 'nextArticle'].filter((id) => $(`#${id}`).disabled),
  });
  const click = (id) => document.getElementById(id).click();
  return { document, $, news, view, click, visible: () => !$('#newsModal').classList.contains('hidden') };
}

test('formatNewsDate', () => {
  const date = '2026-03-08T10:00:00Z';
  const short = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'long' }).format(new Date(date));
  const long = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' }).format(new Date(date));
  assert.equal(formatNewsDate(date), short);
  assert.equal(formatNewsDate(date, true), long);
  assert.notEqual(short, long);
  for (const unreadable of ['', 'вчера', '2026-13-45', undefined, null, 42]) {
    assert.equal(formatNewsDate(unreadable), '', String(unreadable));
    assert.equal(formatNewsDate(unreadable, true), '', String(unreadable));
  }
});

test('news preview button', () => {
  const document = new FakeDocument();
  let opened = 0;
  const item = { id: 'a', title: '<b>Заголовок</b>', summary: 'Кратко', publishedAt: '2026-03-08T10:00:00Z' };
  const button = newsPreview(document, item, () => (opened += 1));
  assert.equal(button.tagName, 'BUTTON');
  assert.equal(button.type, 'button');
  assert.equal(button.className, 'news-preview');
  assert.equal(button.title, '<b>Заголовок</b>');
  assert.deepEqual(
    button.children.map((c) => [c.tagName, c.textContent]),
    [
      ['STRONG', '<b>Заголовок</b>'],
      ['P', 'Кратко'],
      ['TIME', formatNewsDate(item.publishedAt)],
    ],
  );
  button.click();
  assert.equal(opened, 1);
});

test('news overlay with no news', () => {
  const o = overlay();
  o.click('openNews');
  assert.equal(o.visible(), true);
  assert.deepEqual(o.view(), {
    title: 'Новостей пока нет',
    body: 'Обновления появятся здесь.',
    number: '0 / 0',
    page: '1 / 1',
    archive: [],
    selected: [],
    disabled: ['previousNewsPage', 'nextNewsPage', 'nextArticle'],
  });
  o.click('closeNews');
  assert.equal(o.visible(), false);
});

test('archive pages of six', () => {
  const o = overlay();
  o.news.update(items(13));
  o.news.open(12);
  assert.deepEqual(o.view(), {
    title: 'Новость 13',
    body: 'Текст 13',
    number: '13 / 13',
    page: '3 / 3',
    archive: ['Новость 13'],
    selected: ['Новость 13'],
    disabled: ['nextNewsPage'],
  });
  assert.equal(o.document.getElementById('articleDate').textContent, formatNewsDate(items(13)[12].publishedAt, true));

  o.click('nextArticle');
  assert.equal(o.view().number, '1 / 13');
  assert.equal(o.view().page, '1 / 3');
  assert.deepEqual(o.view().selected, ['Новость 1']);
  assert.deepEqual(o.view().disabled, ['previousNewsPage']);

  const steps = [
    ['nextNewsPage', '2 / 3', 'Новость 7'],
    ['nextNewsPage', '3 / 3', 'Новость 13'],
    ['nextNewsPage', '3 / 3', 'Новость 13'],
    ['previousNewsPage', '2 / 3', 'Новость 7'],
    ['previousNewsPage', '1 / 3', 'Новость 1'],
    ['previousNewsPage', '1 / 3', 'Новость 1'],
  ];
  for (const [button, page, title] of steps) {
    o.click(button);
    assert.equal(o.view().page, page, `${button} → ${page}`);
    assert.equal(o.view().title, title, `${button} → ${page}`);
    assert.deepEqual(o.view().selected, [title]);
  }
});

test('archive entry click selects it and keeps the focus in place', () => {
  const o = overlay();
  o.news.update(items(8));
  o.news.open(6);
  const entries = o.$('#newsArchive').children;
  assert.deepEqual(
    entries.map((b) => [b.getAttribute('aria-current'), b.title]),
    [
      ['true', 'Новость 7'],
      ['false', 'Новость 8'],
    ],
  );
  entries[1].click();
  const rebuilt = o.$('#newsArchive').children;
  assert.notEqual(rebuilt[1], entries[1]);
  assert.equal(o.document.activeElement, rebuilt[1]);
  assert.equal(o.view().title, 'Новость 8');
  assert.deepEqual(o.view().selected, ['Новость 8']);
});

test('update keeps the selection by id', () => {
  const cases = [
    ['selected item moved', items(8), 4, [items(8)[7], ...items(7)], 'Новость 5', '6 / 8'],
    ['selected item gone', items(8), 6, items(8).filter((_, i) => i !== 6), 'Новость 1', '1 / 7'],
    [
      'selection without id keeps its position',
      items(3).map(({ id, ...rest }) => rest),
      2,
      items(5, 'm'),
      'Новость 3',
      '3 / 5',
    ],
    ['list emptied', items(3), 1, [], 'Новостей пока нет', '0 / 0'],
  ];
  for (const [label, before, index, after, title, number] of cases) {
    const o = overlay();
    o.news.update(before);
    o.news.open(index);
    o.news.update(after);
    assert.equal(o.view().title, title, label);
    assert.equal(o.view().number, number, label);
  }
});

test('update while hidden renders nothing until opened', () => {
  const o = overlay();
  o.news.update(items(3));
  assert.equal(o.view().title, '');
  assert.deepEqual(o.view().archive, []);
  o.news.open();
  o.news.close();
  o.news.update(items(9, 'x'));
  assert.equal(o.view().title, 'Новость 1');
  assert.equal(o.view().number, '1 / 3');
  o.click('openNews');
  assert.equal(o.view().number, '1 / 9');
  assert.equal(o.view().page, '1 / 2');
});

test('open limits the index to the list', () => {
  const cases = [
    [-3, '1 / 4'],
    [99, '4 / 4'],
    [Number.NaN, '1 / 4'],
    [undefined, '1 / 4'],
  ];
  for (const [index, number] of cases) {
    const o = overlay();
    o.news.update(items(4));
    o.news.open(index);
    assert.equal(o.view().number, number, String(index));
  }
});
