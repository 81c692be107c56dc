#!/usr/bin/env python3
"""Makes the conversion benchmarks' corpus: source-like text in code pages 949, 936, 950, 1251.

Layout under the corpus folder ($CP2_CORPUS, default build/corpus of the working copy):
  big/<cp>.txt          about 64 MiB for each code page of --big (default 949), CR LF
  small/949/...         10,000 files of 2 to 20 KB in nested folders, all 949, 20% LF only
  small-949.list        their paths relative to small/949, one a line
  sized/<n>k/...        2,000 files of about n KB (2 and 23) in nested folders, all 949
  sized-<n>k.list       their paths relative to sized/<n>k
  sample/<cp>.txt       4 MiB per code page for the micro-benchmarks
The same bytes come out on every machine (fixed random start); a stamp file makes a second
run with the same layout a no-op, and a big file is made only when missing.
"""
import argparse
import os
import random
import shutil
import sys

LAYOUT = "cp2-corpus v2"  # change whenever the output changes, so that caches are rebuilt
CODEPAGES = {949: "cp949", 936: "gbk", 950: "cp950", 1251: "cp1251"}
BIG_BYTES = 64 << 20
SAMPLE_BYTES = 4 << 20
SMALL_FILES = 10000
SMALL_MIN, SMALL_MAX = 2 * 1024, 20 * 1024
SIZED_FILES = 2000
SIZED_KB = (2, 23)  # each within 15% of its size
LF_ONLY_SHARE = 0.20
NO_FINAL_BREAK_SHARE = 0.10

# Common words of each language; comments and string literals are drawn from them.
WORDS = {
    949: """파일 변환 오류 데이터 설정 사용자 값 함수 반환 처리 시작 종료 확인 입력 출력 저장 읽기
        쓰기 문자열 목록 경로 폴더 코드 페이지 줄 바이트 메모리 크기 길이 버전 시험 결과 실패 성공
        없음 있음 새로운 이전 다음 모든 각 하나 경우 때 후 전 중 안 창 단추 열기 닫기 인코딩 형식
        현재 필요 사용 검사 항목 이름 번호 합계 개수 주소 고객 주문 상품 가격 날짜 시간 보고서
        화면 메뉴 도움말 편집 삭제 추가 수정 검색 정렬 선택 취소 완료 대기 연결 서버 계정""",
    936: """文件 转换 错误 数据 设置 用户 值 函数 返回 处理 开始 结束 确认 输入 输出 保存 读取
        写入 字符串 列表 路径 文件夹 代码 页 行 字节 内存 大小 长度 版本 测试 结果 失败 成功
        没有 新的 以前 下一个 所有 每个 一个 如果 时候 之后 之前 中 的 了 是 在 不 和 有 这
        我们 可以 需要 使用 检查 当前 窗口 按钮 打开 关闭 编码 格式 名称 编号 合计 数量 地址
        客户 订单 商品 价格 日期 时间 报表 屏幕 菜单 帮助 编辑 删除 添加 修改 搜索 排序""",
    950: """檔案 轉換 錯誤 資料 設定 使用者 值 函式 傳回 處理 開始 結束 確認 輸入 輸出 儲存 讀取
        寫入 字串 清單 路徑 資料夾 程式碼 頁 行 位元組 記憶體 大小 長度 版本 測試 結果 失敗 成功
        沒有 新的 以前 下一個 所有 每個 一個 如果 時候 之後 之前 中 的 了 是 在 不 和 有 這
        我們 可以 需要 使用 檢查 目前 視窗 按鈕 開啟 關閉 編碼 格式 名稱 編號 合計 數量 地址
        客戶 訂單 商品 價格 日期 時間 報表 螢幕 選單 說明 編輯 刪除 新增 修改 搜尋 排序""",
    1251: """файл преобразование ошибка данные настройка пользователь значение функция возвращает
        обработка начало конец проверка ввод вывод сохранить чтение запись строка список путь
        папка код страница байт память размер длина версия тест результат не удалось успешно нет
        новый все каждый один если когда после перед в и на для с это можно нужно использовать
        текущий окно кнопка открыть закрыть кодировка формат имя номер итог количество адрес
        клиент заказ товар цена дата время отчёт экран меню справка удалить добавить изменить""",
}
PARTICLES = {949: ["을", "를", "이", "가", "은", "는", "에", "의", "로", "에서", "와", "도"],
             936: ["的", "了", "，", "。", "：", "和"], 950: ["的", "了", "，", "。", "：", "和"],
             1251: [",", "", "", "", "—"]}
ENDINGS = {949: ["합니다.", "한다", "할 수 없습니다.", "하지 않는다.", "입니다", "됨"],
           936: ["。", "！", "", "吗？"], 950: ["。", "！", "", "嗎？"], 1251: [".", "", "!", "?"]}
JOIN = {949: " ", 936: "", 950: "", 1251: " "}

IDENTS = """Result Count Index Item Items FList FName Sender Value Text Caption Lines Strings
    Buffer Size Len I J K S Path FileName Stream Encoding Data Node Next Prev Owner Parent
    Width Height Left Top Form1 Memo1 Button1 Button2 Edit1 ListBox1 Total Amount Price Code
    Customer Order Line Pos Start Stop Found Temp Source Target Handle Flags Mode Error""".split()
TYPES = "Integer string Boolean TObject TStrings TStringList Cardinal Double Pointer Char".split()
CALLS = """Add Delete Clear Free Create LoadFromFile SaveToFile Assign IndexOf Insert Exchange
    Sort BeginUpdate EndUpdate Show Hide Refresh Close Execute Post Open Append""".split()


class Language:
    def __init__(self, cp, rnd):
        self.cp, self.rnd = cp, rnd
        self.words = WORDS[cp].split()

    def phrase(self, lo, hi):
        rnd, cp = self.rnd, self.cp
        parts = []
        for _ in range(rnd.randint(lo, hi)):
            w = rnd.choice(self.words)
            if rnd.random() < 0.4:
                w += rnd.choice(PARTICLES[cp])
            parts.append(w)
        return JOIN[cp].join(parts) + rnd.choice(ENDINGS[cp])


def code_line(rnd, lang, indent):
    """One line of Pascal-like source; about a third carry a comment or a literal."""
    pad = "  " * indent
    a, b = rnd.choice(IDENTS), rnd.choice(IDENTS)
    r = rnd.random()
    if r < 0.12:
        return f"{pad}// {lang.phrase(2, 8)}"
    if r < 0.18:
        return f"{pad}{{ {lang.phrase(3, 10)} }}"
    if r < 0.28:
        return f"{pad}ShowMessage('{lang.phrase(1, 5)}');"
    if r < 0.33:
        return f"{pad}{a}.Caption := '{lang.phrase(1, 3)}'; // {lang.phrase(1, 4)}"
    if r < 0.45:
        return f"{pad}{a} := {b} + {rnd.randint(0, 999)};"
    if r < 0.55:
        return f"{pad}if {a} > {b} then"
    if r < 0.62:
        return f"{pad}begin"
    if r < 0.69:
        return f"{pad}end;"
    if r < 0.76:
        return f"{pad}{a}.{rnd.choice(CALLS)}({b});"
    if r < 0.82:
        return f"{pad}for I := 0 to {a}.Count - 1 do"
    if r < 0.86:
        return f"{pad}var {a}: {rnd.choice(TYPES)};"
    if r < 0.90:
        return f"procedure TForm1.{a}{rnd.choice(CALLS)}(Sender: TObject);"
    if r < 0.95:
        return ""
    return f"{pad}Result := {a}[{b}];"


def source_bytes(rnd, cp, target, crlf, final_break=True):
    """Encoded lines until `target` bytes are reached (slightly more: the last line is whole)."""
    lang = Language(cp, rnd)
    codec = CODEPAGES[cp]
    brk = b"\r\n" if crlf else b"\n"
    out, size, indent = [], 0, 1
    while size < target:
        indent = max(0, min(5, indent + rnd.choice((-1, 0, 0, 0, 1))))
        line = code_line(rnd, lang, indent).encode(codec) + brk
        out.append(line)
        size += len(line)
    data = b"".join(out)
    return data if final_break else data[: -len(brk)]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_big(root, cp):
    path = os.path.join(root, "big", f"{cp}.txt")
    if os.path.exists(path):
        return False
    # Written aside and renamed, so that a file that exists is complete.
    write(path + ".part", source_bytes(random.Random(2000 + cp), cp, BIG_BYTES, crlf=True))
    os.replace(path + ".part", path)
    return True


def make(root):
    stamp = os.path.join(root, ".generated")
    wanted = f"{LAYOUT}\n"
    if os.path.exists(stamp) and open(stamp, encoding="utf-8").read() == wanted:
        return False
    if os.path.exists(root):
        shutil.rmtree(root)
    # Each part has its own fixed random start, so that one part's size does not shift another.
    for cp in CODEPAGES:
        write(os.path.join(root, "sample", f"{cp}.txt"),
              source_bytes(random.Random(1000 + cp), cp, SAMPLE_BYTES, crlf=True))
    rnd = random.Random(3949)
    small = os.path.join(root, "small", "949")
    folders = [""]
    for i in range(1, 120):
        parent = rnd.choice(folders) if len(folders) < 20 else rnd.choice(folders[1:])
        folders.append(os.path.join(parent, f"{rnd.choice(['unit', 'form', 'lib', 'mod'])}{i}"))
    names = []
    for i in range(SMALL_FILES):
        rel = os.path.join(rnd.choice(folders), f"u{i:05d}.pas")
        data = source_bytes(rnd, 949, rnd.randint(SMALL_MIN, SMALL_MAX),
                            crlf=rnd.random() >= LF_ONLY_SHARE,
                            final_break=rnd.random() >= NO_FINAL_BREAK_SHARE)
        write(os.path.join(small, rel), data)
        names.append(rel)
    write(os.path.join(root, "small-949.list"), "".join(n + "\n" for n in names).encode())
    for kb in SIZED_KB:
        rnd = random.Random(4000 + kb)
        names = []
        for i in range(SIZED_FILES):
            rel = os.path.join(rnd.choice(folders), f"s{i:05d}.pas")
            size = int(kb * 1024 * rnd.uniform(0.85, 1.15))
            write(os.path.join(root, "sized", f"{kb}k", rel),
                  source_bytes(rnd, 949, size, crlf=rnd.random() >= LF_ONLY_SHARE))
            names.append(rel)
        write(os.path.join(root, f"sized-{kb}k.list"), "".join(n + "\n" for n in names).encode())
    write(stamp, wanted.encode())
    return True


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.environ.get("CP2_CORPUS") or os.path.join(here, "..", "build", "corpus")
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", default=default, help="corpus folder (default: %(default)s)")
    p.add_argument("--big", default="949",
                   help="code pages that get a 64 MiB file, comma separated, or 'all' "
                        "(default: 949)")
    args = p.parse_args()
    big = sorted(CODEPAGES) if args.big == "all" else [int(x) for x in args.big.split(",")]
    if any(cp not in CODEPAGES for cp in big):
        sys.exit(f"make_corpus: --big takes code pages out of {sorted(CODEPAGES)}")
    root = os.path.abspath(args.out)
    made = make(root)
    for cp in big:
        made = make_big(root, cp) or made
    print(f"corpus {'made' if made else 'up to date'}: {root}")


if __name__ == "__main__":
    main()
