#include "grelkin/names/tables.h"

namespace grelkin::names::tables {

const std::vector<Letter>& Transliteration() {
  // ъ and ь are written as nothing.
  static const std::vector<Letter> kTable = {
      {"а", {"a"}},  {"б", {"b"}},           {"в", {"v"}},        {"г", {"g", "h"}},
      {"д", {"d"}},  {"е", {"e", "ye"}},     {"ж", {"zh"}},       {"з", {"z"}},
      {"и", {"i"}},  {"й", {"y", "i"}},      {"к", {"k"}},        {"л", {"l"}},
      {"м", {"m"}},  {"н", {"n"}},           {"о", {"o"}},        {"п", {"p"}},
      {"р", {"r"}},  {"с", {"s"}},           {"т", {"t"}},        {"у", {"u"}},
      {"ф", {"f"}},  {"х", {"kh", "h"}},     {"ц", {"ts", "c"}},  {"ч", {"ch"}},
      {"ш", {"sh"}}, {"щ", {"shch", "sch"}}, {"ъ", {""}},         {"ы", {"y", "i"}},
      {"ь", {""}},   {"э", {"e"}},           {"ю", {"yu", "iu"}}, {"я", {"ya", "ia"}},
  };
  return kTable;
}

const std::vector<FirstName>& FirstNames() {
  static const std::vector<FirstName> kTable = {
      {"александр", {"alexandr", "aleksandr", "alexander"}},
      {"александра", {"alexandra", "aleksandra"}},
      {"алексей", {"alexey", "aleksey", "alexei", "aleksei"}},
      {"алена", {"alena", "alyona"}},
      {"андрей", {"andrey", "andrei"}},
      {"анна", {"anna"}},
      {"анастасия", {"anastasia", "anastasiya", "anastasiia"}},
      {"антон", {"anton"}},
      {"артем", {"artem", "artyom"}},
      {"артур", {"artur", "arthur"}},
      {"вадим", {"vadim"}},
      {"валентин", {"valentin"}},
      {"валентина", {"valentina"}},
      {"валерий", {"valeriy", "valery", "valerii"}},
      {"вера", {"vera"}},
      {"виктор", {"viktor", "victor"}},
      {"виктория", {"viktoria", "victoria"}},
      {"виталий", {"vitaliy", "vitaly", "vitalii"}},
      {"владимир", {"vladimir"}},
      {"вячеслав", {"vyacheslav", "viacheslav"}},
      {"георгий", {"georgiy", "georgy", "george"}},
      {"дарья", {"darya", "daria"}},
      {"денис", {"denis"}},
      {"дмитрий", {"dmitriy", "dmitry", "dmitrii", "dmitri"}},
      {"евгений", {"evgeniy", "evgeny", "evgenii", "eugene"}},
      {"евгения", {"evgeniya", "evgenia"}},
      {"екатерина", {"ekaterina", "katerina"}},
      {"елена", {"elena", "yelena"}},
      {"иван", {"ivan"}},
      {"игорь", {"igor", "igorj"}},
      {"илья", {"ilya", "ilia"}},
      {"ирина", {"irina"}},
      {"кирилл", {"kirill", "cyrill"}},
      {"константин", {"konstantin", "constantine"}},
      {"кристина", {"kristina", "christina"}},
      {"ксения", {"kseniya", "ksenia", "xenia"}},
      {"максим", {"maksim", "maxim"}},
      {"мария", {"mariya", "maria"}},
      {"михаил", {"mikhail", "mihail", "michael"}},
      {"наталья", {"natalya", "natalia", "nataliya"}},
      {"никита", {"nikita"}},
      {"николай", {"nikolay", "nikolai"}},
      {"оксана", {"oksana", "oxana"}},
      {"олег", {"oleg"}},
      {"ольга", {"olga"}},
      {"павел", {"pavel", "paul"}},
      {"петр", {"petr", "pyotr", "peter"}},
      {"роман", {"roman"}},
      {"светлана", {"svetlana"}},
      {"сергей", {"sergey", "sergei"}},
      {"станислав", {"stanislav"}},
      {"татьяна", {"tatyana", "tatiana"}},
      {"юлия", {"yuliya", "yulia", "iulia", "julia"}},
      {"юрий", {"yuriy", "yury", "yuri"}},
  };
  return kTable;
}

const std::vector<std::string_view>& StopWords() {
  static const std::vector<std::string_view> kWords = {"и", "the"};
  return kWords;
}

}  // namespace grelkin::names::tables
