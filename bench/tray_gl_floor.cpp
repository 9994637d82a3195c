// The least a GL window costs here: one GLFW window of the tray's main
// window size with an OpenGL 2.1 context, drawn the way the tray draws
// (triangles with vertex colours over an alpha texture, blended, clipped)
// and then left at rest until SIGTERM. tray_bench measures it beside the
// tray, so the GL driver's share of the tray's memory is seen on its own.

#include <signal.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {
std::atomic<bool> stop{false};
}

int main() {
  ::signal(SIGTERM, [](int) { stop = true; });
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  GLFWwindow* w = glfwCreateWindow(700, 500, "gl floor", nullptr, nullptr);
  if (!w) {
    std::fprintf(stderr, "no GL window\n");
    return 1;
  }
  glfwMakeContextCurrent(w);
  // A 512 × 256 coverage map, as big as the tray's glyph atlas.
  std::vector<unsigned char> alpha(512 * 256);
  for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<unsigned char>(i * 7);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, 512, 256, 0, GL_ALPHA, GL_UNSIGNED_BYTE, alpha.data());
  struct Vert {
    float x, y, u, v;
    unsigned char rgba[4];
  };
  const Vert quad[4] = {{10, 10, 0, 0, {20, 20, 20, 255}},
                        {690, 10, 1, 0, {20, 20, 20, 255}},
                        {690, 490, 1, 1, {40, 90, 200, 255}},
                        {10, 490, 0, 1, {40, 90, 200, 255}}};
  const unsigned short idx[6] = {0, 1, 2, 0, 2, 3};
  for (int i = 0; i < 3; ++i) {
    glViewport(0, 0, 700, 500);
    glClearColor(0.97f, 0.97f, 0.97f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, 700, 500);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, 700, 500, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glVertexPointer(2, GL_FLOAT, sizeof(Vert), &quad[0].x);
    glTexCoordPointer(2, GL_FLOAT, sizeof(Vert), &quad[0].u);
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(Vert), quad[0].rgba);
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, idx);
    glfwSwapBuffers(w);
    glfwPollEvents();
  }
  while (!stop) glfwWaitEventsTimeout(0.2);
  glfwDestroyWindow(w);
  glfwTerminate();
  return 0;
}
