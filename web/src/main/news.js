// News previews of the main screen and the news overlay with its archive pager.

const PAGE_SIZE = 6;

/** "13 декабря" (or "13 декабря 2026 г." with the year) for ru-RU; "" for an unreadable date. */
export function formatNewsDate(text, withYear = false) {
  if (typeof text !== 'string' || text.trim() === '') return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  const options = withYear
    ? { day: 'numeric', month: 'long', year: 'numeric' }
    : { day: 'numeric', month: 'long' };
  return new Intl.DateTimeFormat('ru-RU', options).format(date);
}

function textOf(value) {
  return typeof value === 'string' ? value : value == null ? '' : String(value);
}

function element(document, tag, text) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  return node;
}

/** A news item's preview button on the main screen. */
export function newsPreview(document, item, onOpen) {
  const title = textOf(item?.title);
  const button = element(document, 'button');
  button.type = 'button';
  button.className = 'news-preview';
  button.title = title;
  button.append(
    element(document, 'strong', title),
    element(document, 'p', textOf(item?.summary)),
    element(document, 'time', formatNewsDate(item?.publishedAt)),
  );
  button.addEventListener('click', () => onOpen?.());
  return button;
}

function hasId(item) {
  return item !== null && typeof item === 'object' && item.id !== undefined && item.id !== null;
}

export function createNewsModal(options = {}) {
  const document = options.document ?? globalThis.document;
  const $ = options.$ ?? ((selector) => document.querySelector(selector));

  const record = { items: [], index: 0, page: 0 };

  const pageCount = () => Math.max(1, Math.ceil(record.items.length / PAGE_SIZE));
  const modal = () => $('#newsModal');
  const visible = () => {
    const node = modal();
    return Boolean(node) && !node.classList.contains('hidden');
  };

  function limit(index) {
    const count = record.items.length;
    if (count === 0) return 0;
    const number = Number.isFinite(index) ? Math.trunc(index) : 0;
    return Math.min(Math.max(number, 0), count - 1);
  }

  function select(index) {
    record.index = limit(index);
    record.page = Math.floor(record.index / PAGE_SIZE);
  }

  function setText(selector, text) {
    const node = $(selector);
    if (node) node.textContent = text;
  }

  function setDisabled(selector, disabled) {
    const node = $(selector);
    if (node) node.disabled = disabled;
  }

  function archiveEntry(item, position) {
    const title = textOf(item?.title);
    const button = element(document, 'button');
    button.type = 'button';
    button.className = position === record.index ? 'news-archive-item selected' : 'news-archive-item';
    button.title = title;
    button.setAttribute('aria-current', position === record.index ? 'true' : 'false');
    button.append(element(document, 'strong', title), element(document, 'time', formatNewsDate(item?.publishedAt)));
    button.addEventListener('click', () => {
      const place = position - record.page * PAGE_SIZE;
      select(position);
      render();
      // The list was rebuilt: keep the keyboard where the click was.
      $('#newsArchive')?.children[place]?.focus();
    });
    return button;
  }

  function render() {
    const { items } = record;
    const pages = pageCount();
    const first = record.page * PAGE_SIZE;
    const archive = $('#newsArchive');
    if (archive) {
      archive.replaceChildren(
        ...items.slice(first, first + PAGE_SIZE).map((item, offset) => archiveEntry(item, first + offset)),
      );
    }

    const article = items[record.index];
    setText('#articleTitle', article ? textOf(article.title) : 'Новостей пока нет');
    setText('#articleText', article ? textOf(article.summary) : 'Обновления появятся здесь.');
    setText('#articleDate', article ? formatNewsDate(article.publishedAt, true) : '');
    setText('#articleNumber', article ? `${record.index + 1} / ${items.length}` : '0 / 0');
    setText('#newsPage', `${record.page + 1} / ${pages}`);
    setDisabled('#previousNewsPage', record.page === 0);
    setDisabled('#nextNewsPage', record.page >= pages - 1);
    setDisabled('#nextArticle', items.length < 2);
    const scroll = $('.article-scroll');
    if (scroll) scroll.scrollTop = 0;
  }

  function open(index = 0) {
    select(index);
    render();
    modal()?.classList.remove('hidden');
  }

  function close() {
    modal()?.classList.add('hidden');
  }

  function update(items) {
    const previous = record.items[record.index];
    const next = Array.isArray(items) ? items : [];
    let index = record.index;
    if (hasId(previous)) {
      const found = next.findIndex((item) => hasId(item) && item.id === previous.id);
      index = found === -1 ? 0 : found;
    }
    record.items = next;
    select(index);
    if (visible()) render();
  }

  const assign = (selector, handler) => {
    const node = $(selector);
    if (node) node.onclick = handler;
  };
  assign('#openNews', () => open(0));
  assign('#closeNews', close);
  assign('#previousNewsPage', () => {
    if (record.page === 0) return;
    record.page -= 1;
    record.index = record.page * PAGE_SIZE;
    render();
  });
  assign('#nextNewsPage', () => {
    if (record.page >= pageCount() - 1) return;
    record.page += 1;
    record.index = record.page * PAGE_SIZE;
    render();
  });
  assign('#nextArticle', () => {
    if (record.items.length === 0) return;
    select((record.index + 1) % record.items.length);
    render();
  });

  return { open, close, update };
}
