#include "status/pages.h"

#include <string.h>

#include "defaults.h"
#include "status/status_doc.h"
#include "core/text_out.h"

char HtmlOut[kHtmlOutSize];
char HtmlTable[kHtmlTableSize];

// Public copies of the libraries, each with its published integrity digest.
#define JQUERY1_TAG                                                                    \
  "<script src=\"https://code.jquery.com/jquery-1.12.4.min.js\" "                    \
  "integrity=\"sha256-ZosEbRLbNQzLpnKIkEdrPv7lOy9C27hHQ+Xp8a4MxAQ=\" "               \
  "crossorigin=\"anonymous\"></script>"
#define JQUERY2_TAG                                                                    \
  "<script src=\"https://code.jquery.com/jquery-2.2.4.min.js\" "                     \
  "integrity=\"sha256-BbhdlvQf/xTY9gja0Dq3HiwQF8LaCRTXxZKRutelT44=\""                \
  "crossorigin=\"anonymous\"></script>"
#define BOOTSTRAP_CSS_TAG                                                              \
  "<link rel=\"stylesheet\" "                                                        \
  "href=\"https://maxcdn.bootstrapcdn.com/bootstrap/3.3.7/css/bootstrap.min.css\" "  \
  "integrity=\"sha384-BVYiiSIFeK1dGmJRAkycuHAHRg32OmUcww7on3RYdg4Va+PmSTsz/K68vbdEjh4u\" " \
  "crossorigin=\"anonymous\">"
#define BOOTSTRAP_JS_TAG                                                               \
  "<script src=\"https://maxcdn.bootstrapcdn.com/bootstrap/3.3.7/js/bootstrap.min.js\" " \
  "integrity=\"sha384-Tc5IQib027qvyjSMfHjOMaLkfuWVxZxUPnCJA7l2mCWNIpG9mGCD8wGNIcPD7Txa\" " \
  "crossorigin=\"anonymous\"></script>"
// The loader of the code-prettify release 0.1.0 (the npm package's file, as
// the delivery network serves it), pinned with its digest.
#define PRETTIFY_TAG                                                                   \
  "<script src=\"https://cdn.jsdelivr.net/npm/code-prettify@0.1.0/loader/"            \
  "run_prettify.js?skin=sunburst\" "                                                   \
  "integrity=\"sha384-3+mjTIH6k3li4tycpEniAI83863YpLyJGB/hdI15inFZcAQK3IeMdXSgnoPkTzHn\" " \
  "crossorigin=\"anonymous\"></script>"

#define META_LINES                                                                     \
  "  <meta charset=\"utf-8\">\r\n"                                                   \
  "  <meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">\r\n"                 \
  "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n"  \
  "  <meta name=\"description\" content=\"\">\r\n"                                  \
  "  <meta name=\"author\" content=\"\">\r\n"

// Shows the outcome of the add-camera POST; a non-JSON answer counts as a refusal
// whose message is the answer itself. The cloud's texts (its message, the
// failure) are put into the page as text, never as markup: an HTML error page
// or a forged answer on the plain-http path must not run script here.
#define PARSE_ANSWER                                                                   \
  "      var obj;\r\n"                                                                \
  "      try { obj = JSON.parse(answer); } catch (e) { obj = {status: 0, message: answer}; }\r\n"

// ---- add-camera page ----

static const char kAddPageHead[] =
    "<!DOCTYPE html>\r\n"
    "<html lang=\"en\">\r\n"
    "<head>\r\n" META_LINES "  <title>";

static const char kAddPageLinks[] =
    " CLOUD IP CAMERA</title>\r\n"
    "  " JQUERY1_TAG "\r\n"
    "  " BOOTSTRAP_CSS_TAG "\r\n"
    "</head>\r\n"
    "<style>"
    "body{padding-top:20px;padding-bottom:20px}"
    ".header,.marketing,.footer{padding-right:15px;padding-left:15px}"
    ".header{padding-bottom:20px;border-bottom:1px solid #e5e5e5}"
    ".header h3{margin-top:0;margin-bottom:0;line-height:40px}"
    ".footer{padding-top:19px;color:#777;border-top:1px solid #e5e5e5}"
    "@media (min-width:768px){.container{max-width:730px}}"
    ".container-narrow>hr{margin:30px 0}"
    ".jumbotron{border-bottom:1px solid #e5e5e5}"
    ".jumbotron .btn{padding:14px 24px;font-size:21px}"
    ".marketing{margin:40px 0}"
    ".marketing p+h4{margin-top:28px}"
    "@media screen and (min-width:768px){"
    ".header,.marketing,.footer{padding-right:0;padding-left:0}"
    ".header{margin-bottom:30px}"
    ".jumbotron{border-bottom:0}}"
    "</style>\r\n"
    "<script>\r\n"
    "function add_cloud() {\r\n"
    "  $(\"#result\").show();\r\n"
    "  $(\"#result\").html(\"\");\r\n"
    "  $(\"#addbutton\").attr(\"disabled\", \"disabled\");\r\n"
    "  var jdata = ";

static const char kAddPagePost[] =
    ";\r\n"
    "  $.ajax({\r\n"
    "    type: \"POST\",\r\n"
    "    url: \"";

static const char kAddPageScriptEnd[] =
    "\",\r\n"
    "    dataType: \"text\",\r\n"
    "    data: {\r\n"
    "      action: \"addcamera\",\r\n"
    "      login: $(\"#login\").val(),\r\n"
    "      password: $(\"#password\").val(),\r\n"
    "      login_camera: $(\"#clogin\").val(),\r\n"
    "      password_camera: $(\"#cpassword\").val(),\r\n"
    "      data: JSON.stringify(jdata)\r\n"
    "    },\r\n"
    "    success: function(answer) {\r\n" PARSE_ANSWER
    "      if (obj.status == 1) {\r\n"
    "        $(\"#result\").html(\"<font color='#00cc66'><b></b></font>\");\r\n"
    "        $(\"#result b\").text(\"\" + obj.message);\r\n"
    "        $(\"#result\").hide(10000);\r\n"
    "      } else {\r\n"
    "        $(\"#result\").html(\"<font color='#ff0066'><b>Ошибка Добавления</b></font>:\")\r\n"
    "          .append(document.createTextNode(\"\" + obj.message));\r\n"
    "        $(\"#result\").hide(5000);\r\n"
    "      }\r\n"
    "    },\r\n"
    "    error: function(failure) {\r\n"
    "      $(\"#result\").html(\"<font color='ff0066'><b>Ошибка Добавления</b></font>:\")\r\n"
    "        .append(document.createTextNode(\"\" + JSON.stringify(failure)));\r\n"
    "      $(\"#result\").hide(5000);\r\n"
    "    }\r\n"
    "  });\r\n"
    "  $(\"#addbutton\").removeAttr(\"disabled\");\r\n"
    "}\r\n"
    "</script>"
    "<body>"
    "<div class=\"container\">"
    "      <div class=\"header clearfix\">"
    "        <h3 class=\"text-muted\">";

#define FORM_GROUP(label, id, type)                                                    \
  "          <div class=\"form-group\">"                                             \
  "            <label for=\"" id "\">" label "</label>"                               \
  "            <input type=\"" type "\" class=\"form-control\" id=\"" id "\" placeholder=\"" label "\">"

static const char kAddPageForm[] =
    "</h3>"
    "      </div>"
    "      <div class=\"jumbotron\">"
    "        <h2>Добавлениe камеры в облако</h2>"
    "        <form>" FORM_GROUP("Логин от облака", "login", "text")
    "            <small id=\"loginHelp\" class=\"form-text text-muted\">"
    "Для регистрации в облаке перейдите по ссылке <a href=\"";

static const char kAddPageFooter[] =
    "          </div>" FORM_GROUP("Пароль от облака", "password", "password")
    "          </div>" FORM_GROUP("Логин от камеры", "clogin", "text")
    "          </div>" FORM_GROUP("Пароль от камеры", "cpassword", "password")
    "          </div>"
    "          <p><button id=\"addbutton\" type=\"button\" class=\"btn btn-lg btn-success\" "
    "onclick=\"add_cloud();\">Добавить в Облако</button></p>"
    "        </form>"
    "        <div id=\"result\"></div>"
    "      </div>"
    "      <footer class=\"footer\">"
    "        <p>&copy; <a href=\"";

static const char kAddPageEnd[] =
    "</a> Company, Inc.</p>"
    "      </footer>"
    "    </div></body></html>";

// ---- streams page ----

static const char kStreamsHead[] =
    "<html lang=\"en\">\r\n"
    "<head>\r\n"
    "  " BOOTSTRAP_CSS_TAG "\r\n"
    "  " JQUERY2_TAG "\r\n"
    "  " BOOTSTRAP_JS_TAG "\r\n"
    "  " PRETTIFY_TAG "\r\n" META_LINES
    "  <title>Добавление потоков в облако</title>\r\n"
    "  <script>\r\n"
    "  function add(n) {\r\n"
    "    $(\"#b\" + n).attr(\"disabled\", \"disabled\");\r\n"
    "    jdata = ";

static const char kStreamsPost[] =
    "\r\n"
    "    $.ajax({\r\n"
    "      type: \"POST\",\r\n"
    "      url: \"";

static const char kStreamsTable[] =
    "\",\r\n"
    "      dataType: \"text\",\r\n"
    "      data: {\r\n"
    "        action: \"add\",\r\n"
    "        login: $(\"#login\").val(),\r\n"
    "        password: $(\"#password\").val(),\r\n"
    "        data: JSON.stringify(jdata.chanels[n - 1])\r\n"
    "      },\r\n"
    "      success: function(answer) {\r\n" PARSE_ANSWER
    "        if (obj.status == 1) {\r\n"
    "          $(\"#d\" + n).text(obj.message);\r\n"
    "        } else {\r\n"
    "          $(\"#b\" + n).removeAttr(\"disabled\");\r\n"
    "          alert(\"Ошибка Добавления \" + obj.message);\r\n"
    "        }\r\n"
    "      },\r\n"
    "      error: function(failure) {\r\n"
    "        $(\"#b\" + n).removeAttr(\"disabled\");\r\n"
    "        alert(\"Ошибка Добавления \" + JSON.stringify(failure));\r\n"
    "      }\r\n"
    "    });\r\n"
    "  }\r\n"
    "  </script>\r\n"
    "  <div align=center>\r\n"
    "    <h2>Добавление потоков в облако</h2>\r\n"
    "    <form class=\"form-inline\">\r\n"
    "      <div class=\"form-group\">\r\n"
    "        <label for=\"login\">Login</label>\r\n"
    "        <input type=\"text\" class=\"form-control\" id=\"login\" placeholder=\"Login\">\r\n"
    "      </div>\r\n"
    "      <div class=\"form-group\">\r\n"
    "        <label for=\"password\">Password</label>\r\n"
    "        <input type=\"password\" class=\"form-control\" id=\"password\" placeholder=\"Password\">\r\n"
    "      </div>\r\n"
    "    </form>\r\n"
    "    <table  class=\"table table-striped\" style=\"width: 1000\">\r\n"
    "    <tr><th>CloudID</th><th>Поток</th><th class=\"text-center\">Статус</th>"
    "<th class=\"text-center\">Облако</th></tr>\r\n"
    "  ";

static const char kStreamsEnd[] = "</table></div>";

static const char kWaitCell[] = "<td bgcolor=\"#00FFFF\"  class=\"text-center\">Wait</td>";
static const char kOnlineCell[] = "<td bgcolor=\"#00FA9A\"  class=\"text-center\">Online</td>";
static const char kOfflineCell[] = "<td bgcolor=\"#FF4500\" class=\"text-center\">Offline</td>";

// With no channels the document is empty; the pages' scripts still need a value.
static const char kNoChannels[] = "{\"chanels\": []}";

static const char* StatusCell(char status) {
  if (status == '1') return kWaitCell;
  if (status == '2') return kOnlineCell;
  return kOfflineCell;
}

static void AppendStreamRow(TextOut* t, const ChannelInfo* ch) {
  int n = ch->index + 1;
  TextPuts(t, "<tr><td>");
  HtmlEscape(t, ch->shared->cloudId);
  TextPuts(t, "/");
  TextInt(t, n);
  TextPuts(t, "</td><td>rtsp://");
  HtmlEscape(t, ch->host);
  TextPuts(t, ":");
  TextInt(t, ch->port);
  TextPuts(t, "/");
  HtmlEscape(t, ch->path);
  TextPuts(t, "</td>");
  TextPuts(t, StatusCell(ch->status.load(std::memory_order_relaxed)));
  TextPuts(t, "<td class=\"text-center\"><div id=d");
  TextInt(t, n);
  TextPuts(t, "><button id=b");
  TextInt(t, n);
  TextPuts(t, " type=\"button\" class=\"btn btn-primary\" onclick=add(");
  TextInt(t, n);
  TextPuts(t, ")>Добавить</button></div></td></tr>");
}

// Fills HtmlTable with whole rows only: a row that does not fit ends the table.
static void BuildRows(const ChannelInfo* table, int channel_count) {
  TextOut t;
  TextStart(&t, HtmlTable, kHtmlTableSize, true);
  for (int i = 0; i < channel_count; ++i) {
    size_t before = t.len;
    AppendStreamRow(&t, &table[i]);
    if (t.cut) {
      TextRewind(&t, before);
      break;
    }
  }
}

void BuildLogo(char* out, const char* logo_text, const char* logo_url) {
  TextOut t;
  if (strlen(logo_url) > 5) {
    static const char kClose[] = "\">";
    // Room for the closing is kept so a long address never leaves the tag open.
    TextStart(&t, out, kLogoSize - (sizeof kClose - 1), true);
    TextPuts(&t, "<img src=\"");
    HtmlEscape(&t, logo_url);
    t.cap = kLogoSize;
    TextPuts(&t, kClose);
  } else {
    TextStart(&t, out, kLogoSize, true);
    TextPuts(&t, "Cloud IP Camera ");
    HtmlEscape(&t, logo_text);
  }
}

static void BuildAddPage(TextOut* t, const char* doc, const HttpServerJob* job) {
  const char* logo_text = job->http_logo_text;
  const char* reg_site = job->http_reg_site;
  char logo[kLogoSize];
  BuildLogo(logo, logo_text, job->http_logo_url);
  TextPuts(t, kAddPageHead);
  HtmlEscape(t, logo_text);
  TextPuts(t, kAddPageLinks);
  TextPuts(t, doc);
  TextPuts(t, kAddPagePost);
  JsonEscape(t, job->http_add_url);
  TextPuts(t, kAddPageScriptEnd);
  TextPuts(t, logo);
  TextPuts(t, kAddPageForm);
  HtmlEscape(t, reg_site);
  TextPuts(t, "\">");
  HtmlEscape(t, reg_site);
  TextPuts(t, "</a>.</small>");
  TextPuts(t, kAddPageFooter);
  HtmlEscape(t, reg_site);
  TextPuts(t, "\">");
  HtmlEscape(t, logo_text);
  TextPuts(t, kAddPageEnd);
}

static void BuildStreamsPage(TextOut* t, const ChannelInfo* table, int channel_count, const char* doc) {
  BuildRows(table, channel_count);
  TextPuts(t, kStreamsHead);
  TextPuts(t, doc);
  TextPuts(t, kStreamsPost);
  // The streams page always posts to the built-in add-camera address.
  JsonEscape(t, KORVO_DEFAULT_ADD_URL);
  TextPuts(t, kStreamsTable);
  TextPuts(t, HtmlTable);
  TextPuts(t, kStreamsEnd);
}

char* getHtmlString(const HttpServerJob* job) {
  // The document is already escaped for a script element.
  const char* doc = getJsonString(job->table, job->channel_count, JsonServe);
  if (doc[0] == '\0') doc = kNoChannels;
  TextOut t;
  TextStart(&t, HtmlOut, kHtmlOutSize, false);
  if (job->http_camera_mode == 1) {
    BuildAddPage(&t, doc, job);
  } else {
    BuildStreamsPage(&t, job->table, job->channel_count, doc);
  }
  return HtmlOut;
}
