// Every text the console writes, in Chinese (the default) and English, looked
// up by key: text('key', {name: value}) fills each {name} of the text. The
// page's language is one setting for the whole page, set once at start and
// again by the language switch; importing this module touches no page.
//
// The Chinese texts are the page's own: those of index.html stand there as
// served (its elements name their keys in data-text attributes, and the
// English ones are put in by ./page_texts.js), and each key here holds the
// same text byte for byte.
import { RESULT_TEXTS } from './result_texts.js';

export const LANGUAGES = Object.freeze(['zh', 'en']);
export const DEFAULT_LANGUAGE = 'zh';
// The value of the document's lang attribute in each language.
export const LANGUAGE_TAGS = Object.freeze({ zh: 'zh-CN', en: 'en' });

// The short English technical labels, the same in both languages.
const LABELS = {
  'label.streams': 'FULL DUPLEX {open}/{target}',
  'label.session': 'SESSION {id} · {active}/{threads} STREAMS · {elapsed}',
  'label.cores_unknown': 'CPU cores —',
  'label.client': 'client: {client} → router: {router} · {ifname}{lower} · LINK {link}',
  'label.link_up': 'UP',
  'label.link_down': 'DOWN',
  'label.link_unknown': 'UNKNOWN',
};

const PAGE_TEXTS = {
  zh: {
    // index.html as served
    'page.sub': '内网全双工吞吐测试',
    'page.status': '等待开始',
    'page.metrics': '实时吞吐',
    'page.download_way': '路由器 → 客户端',
    'page.upload_way': '客户端 → 路由器',
    'page.peak': '峰值',
    'page.average': '平均',
    'page.volume': '流量',
    'page.rpm_idle': '空闲延迟',
    'page.rpm_loaded': '负载延迟',
    'page.rpm_increase': '延迟增加',
    'page.rpm_samples': '探测 0 · 自身 0 · 空闲 0',
    'page.ms': 'ms',
    'page.threads': '线程数',
    'page.thread_note': '每线程同时建立 1 条 WS 流',
    'page.dir_dl': '下行',
    'page.dir_ul': '上行',
    'page.start': '开始',
    'page.stop': '停止',
    'page.resources': '系统资源',
    'page.cpu_total': 'CPU 总计',
    'page.memory': '内存',
    'page.chart': '每秒吞吐',
    'page.legend_dl': '下行',
    'page.legend_ul': '上行 · Mbps',
    'page.export_json': '导出 JSON',
    'page.export_csv': '导出 CSV',
    'page.share': '分享链接',
    'page.history': '历史记录',
    'page.chart_label': '每秒下行与上行吞吐（Mbps）',
    'page.timeline': '链路时间线',
    'page.no_session': '无活动会话',
    'page.timeline_empty': '链路中断后，将在此记录断线时间、恢复时间和中断时长。',
    'page.language': '语言 / Language',
    'page.theme': '主题',
    'theme.system': '跟随系统',
    'theme.light': '浅色',
    'theme.dark': '深色',

    // status
    'status.running': '全双工运行中',
    'status.interrupted': '链路中断 {at}',
    'status.stopped': '已停止',
    'status.unreachable': '路由器不可达，等待重连',
    'status.restarted': '路由器已重启，测试已结束',

    // timeline
    'event.speeds': '中断前 ↓ {dl} Mbps · ↑ {ul} Mbps',
    'event.interrupted': '连接中断',
    'event.resumed': '连接恢复，继续压测',
    'event.resumed_detail': '中断持续 {outage} · {speeds}',
    'event.stalled': '数据流停滞（连接仍在线）',
    'event.flow_resumed': '数据流恢复',
    'event.flow_resumed_detail': '停滞持续 {outage} · {speeds}',

    // lengths
    'unit.seconds': '{s} 秒',
    'unit.minutes': '{m} 分 {s} 秒',

    // responsiveness
    'rpm.samples': '探测 {foreign} · 自身 {self} · 空闲 {idle}',
    'rpm.Poor': '差',
    'rpm.Fair': '一般',
    'rpm.Good': '良好',
    'rpm.Excellent': '优秀',

    // what limited a direction
    'limits.download': '下行',
    'limits.upload': '上行',
    'limits.link': '受限于链路',
    'limits.client': '受限于本机浏览器',
    'limits.host': '受限于主机 CPU',
    'limits.unknown': '瓶颈未明',
    'limits.client_hint': '浏览器已到上限：可增加线程数、换一台设备，或用 zandrel-load 测试',

    // results: summaries, chart, share, history, store
    'dir.both': '双向',
    'dir.dl': '下行',
    'dir.ul': '上行',
    'summary.threads': '{n} 线程',
    'summary.download': '↓ 平均 {average} / 峰值 {peak} Mbps · {bytes}',
    'summary.upload': '↑ 平均 {average} / 峰值 {peak} Mbps · {bytes}',
    'summary.shared': '分享的结果',
    'summary.history': '历史结果',
    'summary.live': '返回实时',
    'chart.empty': '开始测试后，这里按秒绘制下行与上行吞吐。',
    'share.none': '还没有可分享的结果',
    'share.note': '链接只含摘要，数据在 # 之后，不会发送到路由器',
    'share.copied': '已复制 · {note}',
    'share.bad': '分享链接无法解析',
    'history.empty': '暂无历史记录：每次测试停止后，结果自动保存在这里。',
    'history.count': '本浏览器保存的结果 {n} / {max}（只存在此浏览器，路由器不保存）',
    'history.clear_confirm': '再点一次确认清空',
    'history.clear': '清空全部',
    'history.bad': '{n} 条记录无法解析，未列出',
    'history.purge': '删除无法解析的记录',
    'history.open': '查看',
    'history.delete': '删除',
    'store.unreadable': '浏览器存储不可用，历史记录无法读取',
    'store.unparsable': '历史记录无法解析',
    'store.full': '浏览器存储不可用或已满，结果未保存',
    'store.unavailable': '浏览器存储不可用',

    // the client's own link (./link.js)
    'link.wifi': 'Wi-Fi',
    'link.wifi_band': 'Wi-Fi {band}',
    'link.bridge': '{port} · 网桥',
    'link.speed_unknown': '速率未知',
    'link.duplex_full': '全双工',
    'link.duplex_half': '半双工',
    'link.reason': '链路未知：{reason}',
    'link.no_reason': '主机未说明',
    'link.against_port': '{way} {measured} / 端口 {nominal} Mbit/s',
    'link.against_phy': '{way} {measured} Mbit/s，PHY 速率 {nominal} Mbit/s',

    ...LABELS,
  },
  en: {
    'page.sub': 'LAN full-duplex throughput test',
    'page.status': 'Waiting to start',
    'page.metrics': 'Live throughput',
    'page.download_way': 'router → client',
    'page.upload_way': 'client → router',
    'page.peak': 'Peak',
    'page.average': 'Average',
    'page.volume': 'Volume',
    'page.rpm_idle': 'Idle latency',
    'page.rpm_loaded': 'Loaded latency',
    'page.rpm_increase': 'Added latency',
    'page.rpm_samples': 'probes 0 · own 0 · idle 0',
    'page.ms': 'ms',
    'page.threads': 'Threads',
    'page.thread_note': 'one WS stream per thread, all at once',
    'page.dir_dl': 'Download',
    'page.dir_ul': 'Upload',
    'page.start': 'Start',
    'page.stop': 'Stop',
    'page.resources': 'System resources',
    'page.cpu_total': 'CPU total',
    'page.memory': 'Memory',
    'page.chart': 'Throughput per second',
    'page.legend_dl': 'Download',
    'page.legend_ul': 'Upload · Mbps',
    'page.export_json': 'Export JSON',
    'page.export_csv': 'Export CSV',
    'page.share': 'Share link',
    'page.history': 'History',
    'page.chart_label': 'Download and upload throughput per second (Mbps)',
    'page.timeline': 'Link timeline',
    'page.no_session': 'No active session',
    'page.timeline_empty': 'When the link breaks, the time it broke, the time it came back and how long it was down appear here.',
    'page.language': 'Language / 语言',
    'page.theme': 'Theme',
    'theme.system': 'System',
    'theme.light': 'Light',
    'theme.dark': 'Dark',

    'status.running': 'Full duplex running',
    'status.interrupted': 'Link interrupted {at}',
    'status.stopped': 'Stopped',
    'status.unreachable': 'Router unreachable, waiting to reconnect',
    'status.restarted': 'Router restarted, the test has ended',

    'event.speeds': 'before ↓ {dl} Mbps · ↑ {ul} Mbps',
    'event.interrupted': 'Connection interrupted',
    'event.resumed': 'Connection restored, test continues',
    'event.resumed_detail': 'down for {outage} · {speeds}',
    'event.stalled': 'Data flow stalled (connection still up)',
    'event.flow_resumed': 'Data flow restored',
    'event.flow_resumed_detail': 'stalled for {outage} · {speeds}',

    'unit.seconds': '{s} s',
    'unit.minutes': '{m} min {s} s',

    'rpm.samples': 'probes {foreign} · own {self} · idle {idle}',
    'rpm.Poor': 'Poor',
    'rpm.Fair': 'Fair',
    'rpm.Good': 'Good',
    'rpm.Excellent': 'Excellent',

    'limits.download': 'Download',
    'limits.upload': 'Upload',
    'limits.link': 'limited by the link',
    'limits.client': 'limited by this browser',
    'limits.host': 'limited by the host CPU',
    'limits.unknown': 'bottleneck unknown',
    'limits.client_hint': 'The browser is at its limit: add threads, use another device, or test with zandrel-load',

    'dir.both': 'both ways',
    'dir.dl': 'download',
    'dir.ul': 'upload',
    'summary.threads': '{n} threads',
    'summary.download': '↓ average {average} / peak {peak} Mbps · {bytes}',
    'summary.upload': '↑ average {average} / peak {peak} Mbps · {bytes}',
    'summary.shared': 'Shared result',
    'summary.history': 'Stored result',
    'summary.live': 'Back to live',
    'chart.empty': 'Once a test starts, download and upload throughput is drawn here second by second.',
    'share.none': 'No result to share yet',
    'share.note': 'The link holds only a summary, after the #: it is never sent to the router',
    'share.copied': 'Copied · {note}',
    'share.bad': 'The share link cannot be read',
    'history.empty': 'No history yet: each test is saved here when it stops.',
    'history.count': 'Results saved in this browser {n} / {max} (kept only in this browser, never on the router)',
    'history.clear_confirm': 'Click again to clear',
    'history.clear': 'Clear all',
    'history.bad': '{n} records cannot be read and are not listed',
    'history.purge': 'Delete unreadable records',
    'history.open': 'View',
    'history.delete': 'Delete',
    'store.unreadable': 'Browser storage unavailable, the history cannot be read',
    'store.unparsable': 'The history cannot be read',
    'store.full': 'Browser storage unavailable or full, the result was not saved',
    'store.unavailable': 'Browser storage unavailable',

    'link.wifi': 'Wi-Fi',
    'link.wifi_band': 'Wi-Fi {band}',
    'link.bridge': '{port} · bridge',
    'link.speed_unknown': 'speed unknown',
    'link.duplex_full': 'full',
    'link.duplex_half': 'half',
    'link.reason': 'link unknown: {reason}',
    'link.no_reason': 'the host gave no reason',
    'link.against_port': '{way} {measured} of {nominal} Mbit/s port',
    'link.against_phy': '{way} {measured} Mbit/s at a {nominal} Mbit/s PHY rate',

    ...LABELS,
  },
};

// The result card's texts come from their own module; a key both define is
// the card's.
export const TEXTS = Object.freeze({
  zh: Object.freeze({ ...PAGE_TEXTS.zh, ...RESULT_TEXTS.zh }),
  en: Object.freeze({ ...PAGE_TEXTS.en, ...RESULT_TEXTS.en }),
});

let current = DEFAULT_LANGUAGE;

export function language() {
  return current;
}

// Takes 'zh' or 'en'; anything else leaves the default. Returns the language
// now in use.
export function setLanguage(lang) {
  current = LANGUAGES.includes(lang) ? lang : DEFAULT_LANGUAGE;
  return current;
}

// The text of `key` in the page's language, else in the default one, else the
// key itself (so a missing text shows, and a test can find it).
export function text(key, vars = {}) {
  const template = TEXTS[current][key] ?? TEXTS[DEFAULT_LANGUAGE][key] ?? key;
  return template.replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));
}

// The language a page opens in: `?lang=` of its address, else the one the
// switch stored, else the default. Unknown values count as none.
export function languageChoice(query, stored) {
  if (LANGUAGES.includes(query)) return query;
  if (LANGUAGES.includes(stored)) return stored;
  return DEFAULT_LANGUAGE;
}
