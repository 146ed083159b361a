// The two web pages: their fixed texts, the places values go, escaping and
// the size bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "defaults.h"
#include "status/pages.h"
#include "status/status_doc.h"
#include "table_fixture.h"
#include "testkit/testkit.h"

namespace {

// The job as start-up hands it over with the build's defaults; each case
// sets the fields it is about. The table is the one the page is built from.
HttpServerJob Job() {
  HttpServerJob job = {};
  job.http_camera_mode = 1;
  job.http_logo_text = "SOLVI";
  job.http_reg_site = "http://127.0.0.1:8090";
  job.http_logo_url = "";
  job.http_add_url = "http://127.0.0.1:8090/addcamera.php";
  return job;
}

std::string Page(st::Table& t, HttpServerJob job) {
  job.table = t.get();
  job.channel_count = t.size();
  return getHtmlString(&job);
}

std::string Doc(st::Table& t) {
  static std::vector<char> buf(kJsonSize);
  return getJsonString(t.get(), t.size(), buf.data());
}

using kt::CountOf;
using kt::ExpectInOrder;

TEST(Pages, ModeOneAloneGivesTheAddCameraPage) {
  st::Table t(st::DefaultChans());
  struct Case {
    int mode;
    bool add_page;
  } cases[] = {{1, true}, {0, false}, {2, false}, {-1, false}};
  for (const Case& c : cases) {
    HttpServerJob a = Job();
    a.http_camera_mode = c.mode;
    std::string page = Page(t, a);
    EXPECT_EQ(page.rfind(c.add_page ? "<!DOCTYPE html>\r\n<html lang=\"en\">\r\n<head>\r\n"
                                    : "<html lang=\"en\">\r\n<head>\r\n",
                         0),
              0u)
        << c.mode;
  }
}

TEST(Pages, LogoRule) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {{"", "Cloud IP Camera ACME"},
               {"12345", "Cloud IP Camera ACME"},
               {"/l.png", "<img src=\"/l.png\">"},
               {"http://127.0.0.1/logo.png", "<img src=\"http://127.0.0.1/logo.png\">"}};
  st::Table t(st::DefaultChans());
  for (const Case& c : cases) {
    HttpServerJob a = Job();
    a.http_logo_text = "ACME";
    a.http_logo_url = c.url;
    EXPECT_NE(Page(t, a).find(std::string("<h3 class=\"text-muted\">") + c.want + "</h3>"),
              std::string::npos)
        << c.url;
  }
}

TEST(Pages, AddCameraPageTextsAndPlaces) {
  st::Table t(st::DefaultChans());
  HttpServerJob a = Job();
  a.http_logo_text = "ACME";
  a.http_reg_site = "http://127.0.0.1:9/reg";
  a.http_add_url = "http://127.0.0.1:9/other.php";
  std::string page = Page(t, a);
  ExpectInOrder(page, {
      "<!DOCTYPE html>\r\n<html lang=\"en\">\r\n<head>\r\n",
      "  <meta charset=\"utf-8\">\r\n",
      "  <meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">\r\n",
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n",
      "  <meta name=\"description\" content=\"\">\r\n",
      "  <meta name=\"author\" content=\"\">\r\n",
      "  <title>ACME CLOUD IP CAMERA</title>\r\n",
      "jquery-1.12.4.min.js\" integrity=\"sha256-ZosEbRLbNQzLpnKIkEdrPv7lOy9C27hHQ+Xp8a4MxAQ=\" "
      "crossorigin=\"anonymous\"></script>\r\n",
      "<link rel=\"stylesheet\" href=\"", "bootstrap/3.3.7/css/bootstrap.min.css\" integrity=\"sha384-"
      "BVYiiSIFeK1dGmJRAkycuHAHRg32OmUcww7on3RYdg4Va+PmSTsz/K68vbdEjh4u\" crossorigin=\"anonymous\">\r\n",
      "</head>\r\n<style>", "padding-top:20px", "max-width:730px", "</style>\r\n<script>\r\n",
      "function add_cloud() {",
      "$(\"#result\").show();", "$(\"#result\").html(\"\");",
      "$(\"#addbutton\").attr(\"disabled\", \"disabled\");",
      "var jdata = " + Doc(t) + ";\r\n",
      "url: \"http://127.0.0.1:9/other.php\"",
      "action: \"addcamera\"", "login: $(\"#login\").val()", "password: $(\"#password\").val()",
      "login_camera: $(\"#clogin\").val()", "password_camera: $(\"#cpassword\").val()",
      "data: JSON.stringify(jdata)",
      "if (obj.status == 1)", "\"<font color='#00cc66'><b></b></font>\"",
      "$(\"#result b\").text(\"\" + obj.message);",
      "hide(10000)", "\"<font color='#ff0066'><b>Ошибка Добавления</b></font>:\")",
      ".append(document.createTextNode(\"\" + obj.message));",
      "hide(5000)", "\"<font color='ff0066'><b>Ошибка Добавления</b></font>:\")",
      ".append(document.createTextNode(\"\" + JSON.stringify(failure)));", "hide(5000)",
      "$(\"#addbutton\").removeAttr(\"disabled\");",
      "</script><body><div class=\"container\">",
      "<div class=\"header clearfix\">", "<h3 class=\"text-muted\">Cloud IP Camera ACME</h3>",
      "<div class=\"jumbotron\">", "<h2>Добавлениe камеры в облако</h2>", "<form>",
      "<div class=\"form-group\">", "<label for=\"login\">Логин от облака</label>",
      "<input type=\"text\" class=\"form-control\" id=\"login\" placeholder=\"Логин от облака\">",
      "<small id=\"loginHelp\" class=\"form-text text-muted\">Для регистрации в облаке перейдите "
      "по ссылке <a href=\"http://127.0.0.1:9/reg\">http://127.0.0.1:9/reg</a>.</small>",
      "<div class=\"form-group\">", "<label for=\"password\">Пароль от облака</label>",
      "<input type=\"password\" class=\"form-control\" id=\"password\" placeholder=\"Пароль от облака\">",
      "<div class=\"form-group\">", "<label for=\"clogin\">Логин от камеры</label>",
      "<input type=\"text\" class=\"form-control\" id=\"clogin\" placeholder=\"Логин от камеры\">",
      "<div class=\"form-group\">", "<label for=\"cpassword\">Пароль от камеры</label>",
      "<input type=\"password\" class=\"form-control\" id=\"cpassword\" placeholder=\"Пароль от камеры\">",
      "<p><button id=\"addbutton\" type=\"button\" class=\"btn btn-lg btn-success\" "
      "onclick=\"add_cloud();\">Добавить в Облако</button></p>",
      "</form>", "<div id=\"result\"></div>", "<footer class=\"footer\">",
      "<p>&copy; <a href=\"http://127.0.0.1:9/reg\">ACME</a> Company, Inc.</p>", "</footer>"});
  EXPECT_EQ(page.substr(page.size() - 20), "</div></body></html>");
  // The head lines end in CR LF; the body is one line.
  size_t body = page.find("<body>");
  EXPECT_EQ(page.find('\n', body), std::string::npos);
  EXPECT_EQ(CountOf(page.substr(0, body), "\n"), CountOf(page.substr(0, body), "\r\n"));
}

TEST(Pages, StreamsPageRowsAndPlaces) {
  st::Table t({{"ch1/0", "admin", "", "127.0.0.1", 554, '0'},
               {"ch1/1", "admin", "", "127.0.0.1", 8554, '1'},
               {"live", "u", "p", "127.0.0.1", 554, '2'}},
              "CAM");
  HttpServerJob a = Job();
  a.http_camera_mode = 0;
  a.http_add_url = "http://127.0.0.1:9/other.php";
  std::string page = Page(t, a);
  auto row = [](int n, const std::string& addr, const std::string& cell) {
    std::string ns = std::to_string(n);
    return "<tr><td>CAM/" + ns + "</td><td>rtsp://" + addr + "</td>" + cell +
           "<td class=\"text-center\"><div id=d" + ns + "><button id=b" + ns +
           " type=\"button\" class=\"btn btn-primary\" onclick=add(" + ns +
           ")>Добавить</button></div></td></tr>";
  };
  std::string rows =
      row(1, "127.0.0.1:554/ch1/0",
          "<td bgcolor=\"#FF4500\" class=\"text-center\">Offline</td>") +
      row(2, "127.0.0.1:8554/ch1/1", "<td bgcolor=\"#00FFFF\"  class=\"text-center\">Wait</td>") +
      row(3, "127.0.0.1:554/live", "<td bgcolor=\"#00FA9A\"  class=\"text-center\">Online</td>");
  ExpectInOrder(page, {
      "<html lang=\"en\">\r\n<head>\r\n",
      "<link rel=\"stylesheet\" href=\"", "bootstrap/3.3.7/css/bootstrap.min.css\" integrity=\"sha384-"
      "BVYiiSIFeK1dGmJRAkycuHAHRg32OmUcww7on3RYdg4Va+PmSTsz/K68vbdEjh4u\" crossorigin=\"anonymous\">\r\n",
      "jquery-2.2.4.min.js\" integrity=\"sha256-BbhdlvQf/xTY9gja0Dq3HiwQF8LaCRTXxZKRutelT44=\""
      "crossorigin=\"anonymous\"></script>\r\n",
      "bootstrap/3.3.7/js/bootstrap.min.js\" integrity=\"sha384-"
      "Tc5IQib027qvyjSMfHjOMaLkfuWVxZxUPnCJA7l2mCWNIpG9mGCD8wGNIcPD7Txa\" crossorigin=\"anonymous\">"
      "</script>\r\n",
      "https://cdn.jsdelivr.net/npm/code-prettify@0.1.0/loader/run_prettify.js?skin=sunburst\" "
      "integrity=\"sha384-3+mjTIH6k3li4tycpEniAI83863YpLyJGB/hdI15inFZcAQK3IeMdXSgnoPkTzHn\" "
      "crossorigin=\"anonymous\"></script>\r\n",
      "  <meta charset=\"utf-8\">\r\n", "  <meta name=\"author\" content=\"\">\r\n",
      "  <title>Добавление потоков в облако</title>\r\n",
      "function add(n) {", "$(\"#b\" + n).attr(\"disabled\", \"disabled\");",
      "jdata = " + Doc(t) + "\r\n",
      std::string("url: \"") + KORVO_DEFAULT_ADD_URL + "\"",
      "action: \"add\"", "login: $(\"#login\").val()", "password: $(\"#password\").val()",
      "data: JSON.stringify(jdata.chanels[n - 1])",
      "if (obj.status == 1)", "$(\"#d\" + n).text(obj.message);",
      "$(\"#b\" + n).removeAttr(\"disabled\");", "alert(\"Ошибка Добавления \" + obj.message);",
      "$(\"#b\" + n).removeAttr(\"disabled\");", "alert(\"Ошибка Добавления \" + ",
      "</script>\r\n", "<div align=center>\r\n", "<h2>Добавление потоков в облако</h2>\r\n",
      "<form class=\"form-inline\">\r\n",
      "<label for=\"login\">Login</label>\r\n",
      "<input type=\"text\" class=\"form-control\" id=\"login\" placeholder=\"Login\">\r\n",
      "<label for=\"password\">Password</label>\r\n",
      "<input type=\"password\" class=\"form-control\" id=\"password\" placeholder=\"Password\">\r\n",
      "<table  class=\"table table-striped\" style=\"width: 1000\">\r\n",
      "<tr><th>CloudID</th><th>Поток</th><th class=\"text-center\">Статус</th>"
      "<th class=\"text-center\">Облако</th></tr>\r\n  " + rows + "</table></div>"});
  EXPECT_EQ(page.substr(page.size() - 14), "</table></div>");
  EXPECT_EQ(page.find("other.php"), std::string::npos) << "streams page ignores http_add_url";
  EXPECT_EQ(page.find(".html(obj"), std::string::npos) << "the cloud's texts never as markup";
}

TEST(Pages, NoChannelsStillGiveWorkingScripts) {
  st::Table t({});
  HttpServerJob a = Job();
  EXPECT_NE(Page(t, a).find("var jdata = {\"chanels\": []};\r\n"), std::string::npos);
  a.http_camera_mode = 0;
  std::string page = Page(t, a);
  EXPECT_NE(page.find("jdata = {\"chanels\": []}\r\n"), std::string::npos);
  EXPECT_NE(page.find("</th></tr>\r\n  </table></div>"), std::string::npos);
}

// Values reach the markup, attributes and scripts as text only.
TEST(Pages, ValuesAreEscapedForTheirPlace) {
  const std::string evil = "</script><script>alert('x')</script>\"&";
  st::Table t({{evil, "a", "b", "127.0.0.1", 554, '1'}}, "ID<b>");
  HttpServerJob a = Job();
  a.http_logo_text = evil.c_str();
  a.http_reg_site = "http://127.0.0.1/\"onmouseover=\"alert(1)";
  a.http_add_url = "http://127.0.0.1/\";alert(1);//</script>";
  std::string add_page = Page(t, a);
  const std::string esc = "&lt;/script&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;&amp;";
  EXPECT_NE(add_page.find("<title>" + esc + " CLOUD IP CAMERA</title>"), std::string::npos);
  EXPECT_NE(add_page.find("Cloud IP Camera " + esc + "</h3>"), std::string::npos);
  EXPECT_NE(add_page.find("<a href=\"http://127.0.0.1/&quot;onmouseover=&quot;alert(1)\">"),
            std::string::npos);
  EXPECT_NE(add_page.find("url: \"http://127.0.0.1/\\\";alert(1);//\\u003c/script\\u003e\""),
            std::string::npos);
  EXPECT_EQ(CountOf(add_page, "<script"), 2) << "jQuery and add_cloud only";
  EXPECT_EQ(CountOf(add_page, "</script>"), 2);

  a.http_logo_url = "x.png\"><script>alert(1)</script>";
  EXPECT_NE(Page(t, a).find("<img src=\"x.png&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"),
            std::string::npos);

  a.http_camera_mode = 0;
  std::string streams = Page(t, a);
  EXPECT_NE(streams.find("<tr><td>ID&lt;b&gt;/1</td><td>rtsp://127.0.0.1:554/" + esc + "</td>"),
            std::string::npos);
  EXPECT_EQ(CountOf(streams, "<script"), 4) << "three libraries and add";
  EXPECT_EQ(CountOf(streams, "</script>"), 4);
}

TEST(Pages, LogoIsBoundedAsWholeMarkup) {
  char logo[kLogoSize];
  std::string url(1000, 'u');
  BuildLogo(logo, "x", url.c_str());
  EXPECT_EQ(std::string(logo), "<img src=\"" + std::string(243, 'u') + "\">");

  std::string amps(300, '&');  // each becomes "&amp;": none may be split
  BuildLogo(logo, amps.c_str(), "");
  std::string got = logo;
  EXPECT_EQ(got, "Cloud IP Camera " + [] {
    std::string s;
    for (int i = 0; i < 47; ++i) s += "&amp;";
    return s;
  }());
  std::string text(300, 'a');
  BuildLogo(logo, text.c_str(), "");
  EXPECT_EQ(std::string(logo), "Cloud IP Camera " + std::string(239, 'a')) << "cut to 255 bytes";
  std::string cyr;
  for (int i = 0; i < 200; ++i) cyr += "ж";
  BuildLogo(logo, cyr.c_str(), "");
  EXPECT_EQ(std::string(logo), "Cloud IP Camera " + cyr.substr(0, 238)) << "no half letter";
}

TEST(Pages, OversizedPagesAreCut) {
  st::Table t(st::DefaultChans());
  HttpServerJob a = Job();
  const std::string long_logo(140000, 'L');
  a.http_logo_text = long_logo.c_str();
  std::string page = Page(t, a);
  EXPECT_EQ(page.size(), kHtmlOutSize - 1);
  EXPECT_EQ(page.substr(0, 15), "<!DOCTYPE html>");

  // Rows beyond HtmlTable: whole rows only, the table then ends the page.
  std::vector<st::Chan> many(1500, st::Chan{std::string(199, '&'), "l", "p"});
  st::Table big(many);
  a = Job();
  a.http_camera_mode = 0;
  page = Page(big, a);
  EXPECT_EQ(page.size(), kHtmlOutSize - 1) << "the long document alone fills the page";
  std::string rows = HtmlTable;
  EXPECT_LE(rows.size(), kHtmlTableSize - 1);
  EXPECT_GT(rows.size(), kHtmlTableSize - 2000);
  EXPECT_EQ(rows.substr(rows.size() - 5), "</tr>");
  EXPECT_EQ(rows.rfind("<tr>", 0), 0u);
}

}  // namespace
