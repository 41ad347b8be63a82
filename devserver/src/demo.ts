// Invented demo companies: Russian names, valid-looking INNs, sites on the reserved ".example"
// domain, social links and decision makers. Every person and company here is made up; the data
// is derived from a fixed seed, so every start shows the same boards.

export interface Company {
  inn: string;
  name: string;
  city: string;
  industry: string;
  site: string;
  phone: string;
  email: string;
  telegram: string;
  instagram: string;
  vk: string;
  revenue: number; // roubles a year
  headcount: number;
  executives: string[];
  founders: string[];
}

const roots = [
  ['Северный', 'severny'], ['Волжский', 'volzhsky'], ['Уральский', 'uralsky'], ['Балтийский', 'baltiysky'],
  ['Сибирский', 'sibirsky'], ['Окский', 'oksky'], ['Камский', 'kamsky'], ['Донской', 'donskoy'],
  ['Ладожский', 'ladozhsky'], ['Таёжный', 'tayozhny'], ['Степной', 'stepnoy'], ['Луговой', 'lugovoy'],
  ['Приморский', 'primorsky'], ['Заречный', 'zarechny'], ['Светлый', 'svetly'], ['Кедровый', 'kedrovy'],
];
const trades = [
  ['Текстиль', 'tekstil', 'производство тканей'], ['Керамика', 'keramika', 'производство плитки'],
  ['Хлеб', 'hleb', 'пекарня'], ['Логистик', 'logistik', 'грузоперевозки'], ['Мебель', 'mebel', 'производство мебели'],
  ['Агро', 'agro', 'сельское хозяйство'], ['Принт', 'print', 'типография'], ['Металл', 'metall', 'металлообработка'],
  ['Клининг', 'klining', 'уборка помещений'], ['Софт', 'soft', 'разработка ПО'], ['Стройдеталь', 'stroydetal', 'стройматериалы'],
  ['Молоко', 'moloko', 'молочная продукция'],
];
const cities = ['Казань', 'Самара', 'Пермь', 'Тверь', 'Ярославль', 'Новосибирск', 'Екатеринбург', 'Калуга', 'Владимир', 'Томск'];
const firstNames = ['Алексей', 'Марина', 'Игорь', 'Ольга', 'Денис', 'Светлана', 'Павел', 'Ирина', 'Роман', 'Татьяна', 'Глеб', 'Вера'];
const patronymics = ['Андреевич', 'Сергеевна', 'Петрович', 'Игоревна', 'Олегович', 'Викторовна', 'Ильич', 'Павловна'];
const surnames = ['Лесков', 'Брусникина', 'Озеров', 'Рябинина', 'Камышев', 'Ольховская', 'Травин', 'Полянская', 'Кленов', 'Зорина', 'Вешняков', 'Синицына'];

// A small deterministic generator (mulberry32), so the demo is the same on every start.
function random(seed: number) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A ten-digit legal-entity INN with its check digit.
export function innWithCheck(nine: string): string {
  const weights = [2, 4, 10, 3, 5, 9, 4, 6, 8];
  const sum = weights.reduce((s, w, i) => s + w * Number(nine[i]), 0);
  return nine + String((sum % 11) % 10);
}

function person(rnd: () => number, female: boolean) {
  const pick = <T>(xs: T[]) => xs[Math.floor(rnd() * xs.length)];
  const men = firstNames.filter((_, i) => i % 2 === 0);
  const women = firstNames.filter((_, i) => i % 2 === 1);
  const surname = pick(surnames.filter((s) => (s.endsWith('а') || s.endsWith('ая')) === female));
  const patronymic = pick(patronymics.filter((p) => p.endsWith('на') === female));
  return `${surname} ${pick(female ? women : men)} ${patronymic}`;
}

// The company with this number in the invented population (0, 1, 2, ...).
export function company(n: number): Company {
  const rnd = random(1000 + n);
  const [root, rootLatin] = roots[n % roots.length];
  const [trade, tradeLatin, industry] = trades[Math.floor(n / roots.length) % trades.length];
  const generation = Math.floor(n / (roots.length * trades.length));
  const suffix = generation ? `-${generation + 1}` : '';
  const slug = `${rootLatin}-${tradeLatin}${suffix}`;
  const form = rnd() < 0.8 ? 'ООО' : 'АО';
  const executives = [person(rnd, rnd() < 0.5)];
  if (rnd() < 0.4) executives.push(person(rnd, rnd() < 0.5));
  const founders = rnd() < 0.7 ? [person(rnd, rnd() < 0.5)] : [];
  return {
    inn: innWithCheck(String(770100000 + n * 7919).padStart(9, '0').slice(-9)),
    name: `${form} «${root} ${trade}${suffix ? ' ' + (generation + 1) : ''}»`,
    city: cities[n % cities.length],
    industry,
    site: `https://${slug}.example`,
    phone: `+7 (900) ${String(100 + n).padStart(3, '0')}-${String(10 + (n % 90)).padStart(2, '0')}-${String(20 + (n % 80)).padStart(2, '0')}`,
    email: `info@${slug}.example`,
    telegram: `https://t.me/${slug.replace(/-/g, '_')}_demo`,
    instagram: `https://instagram.com/${slug.replace(/-/g, '.')}.demo`,
    vk: `https://vk.com/${slug.replace(/-/g, '_')}_demo`,
    revenue: Math.round(5 + rnd() * 900) * 1_000_000,
    headcount: 5 + Math.floor(rnd() * 400),
    executives,
    founders,
  };
}

// The company with this INN: from the population when it is there, else invented from the INN.
export function companyByInn(inn: string): Company {
  for (let n = 0; n < POPULATION; n++) {
    const c = company(n);
    if (c.inn === inn) return c;
  }
  let h = 0;
  for (const ch of inn) h = (h * 31 + ch.charCodeAt(0)) >>> 0;
  return { ...company(POPULATION + (h % 500)), inn };
}

// Companies that discovery can find; boards are made from the first ones.
export const POPULATION = 192;

// Boards of the demo workspace: a name and the range of companies on it.
export const demoBoards = [
  { name: 'Производители Поволжья', from: 0, count: 50 },
  { name: 'Логистика и склады', from: 50, count: 48 },
  { name: 'Пекарни и молочные заводы', from: 100, count: 52 },
];
