// The tab icon: a small mark of the product, carried inline so that no page of the app
// (the error page included) sends the browser looking for /favicon.ico. It must be in the
// document before the page has loaded, when the browser picks its icon.
const mark =
  "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'>" +
  "<rect width='32' height='32' rx='7' fill='%23303c8c'/>" +
  "<circle cx='15' cy='15' r='8' fill='none' stroke='white' stroke-width='3.5'/>" +
  "<path d='M19 19l6 6' stroke='white' stroke-width='3.5' stroke-linecap='round'/></svg>";

export function installFavicon() {
  if (document.querySelector("link[rel~='icon']")) return;
  const link = document.createElement("link");
  link.rel = "icon";
  link.type = "image/svg+xml";
  link.href = `data:image/svg+xml,${mark}`;
  document.head.appendChild(link);
}
